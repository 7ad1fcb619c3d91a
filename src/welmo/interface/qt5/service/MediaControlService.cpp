#include "welmo/interface/qt5/service/MediaControlService.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <QString>

#include "welmo/Services.h"
#include "welmo/interface/qt5/Dialogs.h"
#include "welmo/interface/qt5/service/BackgroundRunner.h"
#include "welmo/interface/qt5/service/InterfaceScheduler.h"
#include "welmo/interface/qt5/service/ThrowTrace.h"
#include "welmo/interface/qt5/service/UiStateService.h"
#include "welmo/media/casting/CastController.h"
#include "welmo/media/casting/CastException.h"
#include "welmo/media/processing/MediaException.h"
#include "welmo/media/processing/MediaProcessingService.h"
#include "welmo/media/processing/subtitles/SubtitleException.h"
#include "welmo/media/streaming/MediaServer.h"
#include "welmo/settings/Settings.h"
#include "welmo/utils/Loggable.h"

namespace welmo {

namespace {

UiEvent notComplete(UiState state) {
    Progress progress;
    progress.complete = false;
    return UiEvent{state, progress};
}

}  // namespace

std::string transcodingQuestion(const Transcoder& transcoder) {
    return fmt::format(
        "Selected media is not supported in it's current form. Either because of a codec mismatch, too high "
        "resolution or not supported media container type. Your file can be remuxed and transcoded to address "
        "those issues.\n"
        "\n"
        "Remuxing is a quick process. While duration of transcoding varies. It is usually fast for audio codecs and "
        "can take some time for video codecs. Actual times will depend on your machine processing power.\n"
        "\n"
        "Provided Container -> Supported Container:\n"
        "- {} -> {}\n"
        "\n"
        "Provided Codecs -> Supported Codecs:\n"
        "- Video: '{}' -> '{}'\n"
        "- Audio: '{}' -> '{}'\n"
        "\n"
        "Provided resolution / Max supported resolution:\n"
        "- '{}' / '{}'\n"
        "\n"
        "Proceed with media processing?\n"
        "(Your original file will not be modified.)\n",
        containerExtension(transcoder.inputFile()), containerExtension(transcoder.outputFile()),
        transcoder.inputCodecNames().video, transcoder.outputCodecNames().video, transcoder.inputCodecNames().audio,
        transcoder.outputCodecNames().audio, transcoder.inputResolution().toString(),
        transcoder.maxResolution().toString());
}

MediaControlService::MediaControlService(Services& services, InterfaceScheduler& interfaceScheduler,
                                         BackgroundRunner& backgroundRunner, UiStateService& uiStateService)
    : _services(services),
      _interfaceScheduler(interfaceScheduler),
      _backgroundRunner(backgroundRunner),
      _uiStateService(uiStateService) {}

MediaControlService::~MediaControlService() = default;

const CastState& MediaControlService::castState() const { return _uiStateService.castState(); }

const CastMediaState& MediaControlService::mediaState() const { return castState().mediaState; }

void MediaControlService::playOrPause() {
    if (mediaState().isPlaying()) {
        _services.castController.pause();
    } else {
        _services.castController.play();
    }
}

void MediaControlService::stop() { _services.castController.stop(); }

void MediaControlService::seekForward() { _services.castController.seekForward(); }

void MediaControlService::seekBackward() { _services.castController.seekBackward(); }

void MediaControlService::seek(TimeUnit position) { _services.castController.seek(position); }

void MediaControlService::setMute(bool mute) { _services.castController.setMute(mute); }

void MediaControlService::setVolume(double value) { _services.castController.setVolume(value); }

void MediaControlService::openVideo(const std::filesystem::path& filePath, VideoOpenedCallback callback) {
    _videoFilePath = filePath;
    _saveLastMediaDir(filePath);
    _uiStateService.dispatch(notComplete(UiState::VideoProbe));
    // A file that cannot be probed is the user's mistake, not ours: report it instead of ending
    // the application.
    _runInBackground([this, filePath, callback = std::move(callback)] {
        MetaData metaData = _services.mediaProcessingService.extractMetaData(filePath);
        _runInForeground([this, filePath, callback, metaData = std::move(metaData)] {
            _metaData = metaData;
            _subtitlesSourceList.clear();
            for (std::size_t i = 0; i < _metaData.subtitleStreamLangs.size(); ++i) {
                _subtitlesSourceList.append(std::make_unique<SubtitlesFromStream>(
                    _services.mediaProcessingService, filePath, static_cast<StreamId>(i)));
            }
            callback(_metaData);
            _uiStateService.dispatch(UiEvent{UiState::Idle, {}});
        });
    });
}

void MediaControlService::addSubtitles(const std::filesystem::path& filePath) {
    _saveLastMediaDir(filePath);
    _subtitlesSourceList.append(std::make_unique<SubtitlesFromFile>(_services.mediaProcessingService, filePath));
}

void MediaControlService::startStream(const DeviceName& deviceName, StreamId audioStreamId,
                                      std::optional<int> subtitlesId) {
    if (_videoFilePath.empty()) {
        dialogError(QStringLiteral("No video file has been selected!"));
        return;
    }
    _lastStreamParams = StreamParams{deviceName, audioStreamId, subtitlesId};
    _uiStateService.dispatch(notComplete(UiState::Preprocessing));
    _runInBackground([this] { _initTranscoding(); });
}

void MediaControlService::_runInBackground(TaskCallback step) {
    _backgroundRunner.execute([this, step = std::move(step)] {
        try {
            step();
        } catch (const SubtitleException& ex) {
            log()->error("SubtitleException: {}\n{}", ex.what(), lastThrowTrace());
            _reportError(ex.what());
        } catch (const CastException& ex) {
            log()->error("CastException: {}\n{}", ex.what(), lastThrowTrace());
            _reportError(ex.what());
        } catch (const MediaException& ex) {
            log()->error("MediaException: {}\n{}", ex.what(), lastThrowTrace());
            _reportError(ex.what());
        }
    });
}

void MediaControlService::_runInForeground(TaskCallback step) { _interfaceScheduler.schedule(std::move(step)); }

void MediaControlService::_reportError(const std::string& message) {
    _runInForeground([this, message] {
        dialogError(QString::fromStdString(message));
        _uiStateService.dispatch(UiEvent{UiState::Idle, {}}, true);
    });
}

void MediaControlService::_cancelAction() { _uiStateService.dispatch(UiEvent{UiState::Idle, {}}); }

void MediaControlService::_saveLastMediaDir(const std::filesystem::path& filePath) {
    _services.settings.setBrowseMediaDir(filePath.parent_path());
}

void MediaControlService::_initTranscoding() {
    auto cancelEvent = std::make_shared<CancelEvent>();
    CastController& castController = _services.castController;

    const std::string inputContainer = containerExtension(_videoFilePath);
    const auto& supported = castController.supportedContainerFormats();
    const std::string outputContainer = std::find(supported.begin(), supported.end(), inputContainer) != supported.end()
                                            ? inputContainer
                                            : castController.preferredContainerFormat();
    const Codecs outputCodecs{castController.preferredVideoCodec(), castController.preferredAudioCodec()};
    // A video without audio has an empty audio list: the panel then passes -1.
    const Streams streams{0, std::max(_lastStreamParams->audioStreamId, 0)};

    auto progressCallback = [this, cancelEvent](int percentage, bool complete) {
        log()->info("Transcoding progress: {}% ({})", percentage, complete ? "Complete" : "Running");
        _uiStateService.dispatch(UiEvent{UiState::AvProcessing, Progress{complete, percentage, cancelEvent}});
    };
    TranscoderPtr transcoder = _services.mediaProcessingService.createTranscoder(
        _videoFilePath, streams, outputCodecs, outputContainer, progressCallback, cancelEvent);

    log()->info("Input file: container='{}', codecs={}, resolution={}", inputContainer,
                transcoder->inputCodecNames().toString(), transcoder->inputResolution().toString());
    log()->info("Output file: container='{}', codecs={}, resolution={}", outputContainer,
                transcoder->outputCodecNames().toString(), transcoder->outputResolution().toString());

    if (transcoder->requireProcessing() && transcoder->params() != _lastTranscodeParams) {
        _runInForeground([this, transcoder] { _confirmTranscoding(transcoder); });
        return;
    }
    _startStreaming(transcoder->outputFile());
}

void MediaControlService::_confirmTranscoding(TranscoderPtr transcoder) {
    if (!dialogQuestionOkCancel(QStringLiteral("Media Processing"),
                                QString::fromStdString(transcodingQuestion(*transcoder)))) {
        _cancelAction();
        return;
    }
    _runInBackground([this, transcoder] { _startTranscoding(transcoder); });
}

void MediaControlService::_startTranscoding(TranscoderPtr transcoder) {
    // This run overwrites the processed copy, so the copy of the last completed run is gone
    // whether or not this one completes.
    _lastTranscodeParams.reset();
    if (!transcoder->run()) {
        _cancelAction();
        return;
    }
    _lastTranscodeParams = transcoder->params();
    _runInForeground([this, file = transcoder->outputFile()] { _confirmStreaming(file); });
}

void MediaControlService::_confirmStreaming(std::filesystem::path fileToStream) {
    if (!dialogQuestionOkCancel(QStringLiteral("Streaming"),
                                QStringLiteral("Media processing finished!\n\nProceed with streaming?\n"))) {
        _cancelAction();
        return;
    }
    _runInBackground([this, file = std::move(fileToStream)] { _startStreaming(file); });
}

void MediaControlService::_startStreaming(const std::filesystem::path& fileToStream) {
    MediaServer& mediaServer = _services.mediaServer;
    const StreamParams params = *_lastStreamParams;

    mediaServer.mediaContent().setMovieFile(fileToStream);
    std::optional<std::filesystem::path> subtitles;
    if (params.subtitlesId) {
        try {
            subtitles = _subtitlesSourceList[static_cast<std::size_t>(*params.subtitlesId)].toVtt();
        } catch (const std::system_error& ex) {
            // A subtitle file that cannot be read is the user's to fix, like a malformed one.
            throw SubtitleException(ex.what());
        }
    }
    mediaServer.mediaContent().setSubtitlesFile(subtitles);

    _uiStateService.dispatch(notComplete(UiState::Connecting));
    CastController& castController = _services.castController;
    castController.connect(params.deviceName);
    // The URLs name the address the device already reaches us on.
    mediaServer.setHost(castController.localAddress());
    castController.stream(mediaServer.movieUrl().value_or(""), "video/mp4", mediaServer.subtitleUrl(), "text/vtt",
                          mediaServer.thumbnailUrl(), true, _metaData.title);
    _uiStateService.dispatch(UiEvent{UiState::Streaming, {}});
}

}  // namespace welmo
