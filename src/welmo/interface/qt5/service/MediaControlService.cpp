#include "welmo/interface/qt5/service/MediaControlService.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <stdexcept>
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
#include "welmo/utils/ThrowTrace.h"
#include "welmo/interface/qt5/service/UiStateService.h"
#include "welmo/media/casting/CastController.h"
#include "welmo/media/casting/CastException.h"
#include "welmo/media/processing/MediaException.h"
#include "welmo/media/processing/MediaProcessingService.h"
#include "welmo/media/session/DeviceProfile.h"
#include "welmo/media/session/ReceiverProfile.h"
#include "welmo/media/streaming/MediaServer.h"
#include "welmo/settings/Settings.h"
#include "welmo/utils/Loggable.h"
#include "welmo/utils/Paths.h"

namespace welmo {

namespace {

UiEvent notComplete(UiState state) {
    Progress progress;
    progress.complete = false;
    return UiEvent{state, progress};
}

}  // namespace

std::string transcodingQuestion(const Transcoder& transcoder) {
    const ConversionPlan& plan = transcoder.plan();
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
        "{}"
        "Proceed with media processing?\n"
        "(Your original file will not be modified.)\n",
        fileExtension(transcoder.inputFile()), fileExtension(transcoder.outputFile()), plan.inputCodecs.video,
        plan.params.outputCodecNames.video, plan.inputCodecs.audio, plan.params.outputCodecNames.audio,
        plan.inputResolution.toString(), plan.params.maxResolution.toString(),
        plan.burnIn() ? "The chosen subtitles are pictures: they will be drawn into the picture, so the video "
                              "will be transcoded.\n\n"
                            : "");
}

namespace {

// A source of its own for one attempt, so the list may change while the attempt runs.
std::shared_ptr<ISubtitlesSource> copyOf(const ISubtitlesSource& source, MediaProcessingService& processing) {
    if (const auto* stream = dynamic_cast<const SubtitlesFromStream*>(&source)) {
        return std::make_shared<SubtitlesFromStream>(processing, stream->mediaFile(), stream->streamId());
    }
    if (const auto* file = dynamic_cast<const SubtitlesFromFile*>(&source)) {
        return std::make_shared<SubtitlesFromFile>(processing, file->subtitlesFile());
    }
    throw std::logic_error("unknown subtitle source");
}

}  // namespace

ChosenProfile windowProfile(const Settings& settings, CastController& controller, const DeviceName& name,
                            const DeviceSettings& device) {
    const auto found = controller.foundDevice(name);
    const ReceiverAudio audio = receiverAudioFromName(settings.receiverAudioCodec()).value_or(ReceiverAudio::Ac3);
    return chooseProfile(ReceiverTable::installed(), found ? describeDevice(*found, false) : DeviceDescription{name},
                         device, audio);
}

MediaControlService::MediaControlService(Services& services, InterfaceScheduler& interfaceScheduler,
                                         BackgroundRunner& backgroundRunner, UiStateService& uiStateService)
    : _services(services),
      _interfaceScheduler(interfaceScheduler),
      _backgroundRunner(backgroundRunner),
      _uiStateService(uiStateService),
      _playbackCommands(services.castController),
      _session(services.mediaProcessingService, services.mediaServer, services.castController) {
    _uiStateService.uiEventObserver().registerListener(this, [this](const UiEvent& uiEvent) { _onUiEvent(uiEvent); });
    // The status bar's abort only sets the flag: it is looked at a few times a second.
    _abortWatch.setInterval(200);
    QObject::connect(&_abortWatch, &QTimer::timeout, &_abortWatch, [this] {
        if (_streamCancelEvent && _streamCancelEvent->isSet()) {
            _abortStream();
        }
    });
}

// A conversion still going on reports to this service: it ends first.
MediaControlService::~MediaControlService() {
    _uiStateService.uiEventObserver().unregisterListener(this);
    _session.endConversion();
}

const CastState& MediaControlService::castState() const { return _uiStateService.castState(); }

const CastMediaState& MediaControlService::mediaState() const { return castState().mediaState; }

void MediaControlService::playOrPause() { _playbackCommands.playOrPause(mediaState()); }

void MediaControlService::stop() { _playbackCommands.stop(); }

void MediaControlService::seekForward() { _playbackCommands.seekBy(PlaybackCommands::SEEK_STEP); }

void MediaControlService::seekBackward() { _playbackCommands.seekBy(-PlaybackCommands::SEEK_STEP); }

void MediaControlService::seek(TimeUnit position) { _playbackCommands.seek(position); }

void MediaControlService::setMute(bool mute) { _playbackCommands.setMute(mute); }

void MediaControlService::toggleMute() { _playbackCommands.toggleMute(mediaState()); }

void MediaControlService::setVolume(double value) { _playbackCommands.setVolume(value); }

void MediaControlService::stepVolume(int percent) { _playbackCommands.stepVolume(mediaState(), percent); }

void MediaControlService::disconnect() {
    _backgroundRunner.execute([this] { _disconnectReceiver(); });
}

void MediaControlService::_disconnectReceiver() {
    try {
        _services.castController.quit();
    } catch (const CastException& ex) {
        // The connection is closed all the same.
        log()->warn("Could not quit the receiver application: {}", ex.what());
    }
    _services.castController.disconnect();
}

void MediaControlService::openVideo(const std::filesystem::path& filePath, VideoOpenedCallback callback) {
    _saveLastMediaDir(filePath);
    _uiStateService.dispatch(notComplete(UiState::VideoProbe));
    // A file that cannot be probed is the user's mistake, not ours: report it instead of ending
    // the application. The video opened before stays the one shown and streamed.
    _backgroundRunner.execute([this, filePath, callback = std::move(callback)] {
        MetaData metaData;
        try {
            metaData = _services.mediaProcessingService.extractMetaData(filePath);
        } catch (const MediaException& ex) {
            log()->error("MediaException: {}\n{}", ex.what(), lastThrowTrace());
            _reportError(ex.what());
            return;
        }
        _runInForeground([this, filePath, callback, metaData = std::move(metaData)] {
            _videoFilePath = filePath;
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
    StreamRequest request;
    request.videoFile = _videoFilePath;
    request.audioStream = audioStreamId;
    request.deviceName = deviceName;
    request.profile =
        windowProfile(_services.settings, _services.castController, deviceName, _services.settings.deviceSettings(deviceName))
            .profile;
    request.playWhileConverting = _services.settings.playWhileConverting();
    request.segmentCacheMiB = _services.settings.segmentCacheMiB();
    if (subtitlesId) {
        request.subtitles =
            copyOf(_subtitlesSourceList.at(static_cast<std::size_t>(*subtitlesId)), _services.mediaProcessingService);
    }
    _uiStateService.dispatch(notComplete(UiState::Preprocessing));
    _runInBackground([this, request = std::move(request), done = _lastTranscodeParams] { _prepare(request, done); });
}

void MediaControlService::_runInBackground(TaskCallback step) {
    _backgroundRunner.execute([this, step = std::move(step)] {
        try {
            step();
        } catch (const StreamSessionError& ex) {
            log()->error("StreamSessionError in the {} step ({} error): {}\n{}", stepName(ex.step()),
                         causeName(ex.cause()), ex.what(), lastThrowTrace());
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

Transcoder::Callback MediaControlService::_progressCallback(std::shared_ptr<CancelEvent> cancelEvent) {
    return [this, cancelEvent](int percentage, bool complete) {
        log()->info("Transcoding progress: {}% ({})", percentage, complete ? "Complete" : "Running");
        _uiStateService.dispatch(UiEvent{UiState::AvProcessing, Progress{complete, percentage, cancelEvent}});
    };
}

ConversionWatch MediaControlService::_conversionWatch(std::shared_ptr<CancelEvent> cancelEvent) {
    ConversionWatch watch;
    // On the converter's thread: what to do is handed to the interface or background thread.
    watch.progress = [this, cancelEvent](int percentage, bool complete) {
        _runInForeground([this, cancelEvent, percentage, complete] {
            if (cancelEvent->isSet()) {
                if (_streaming && cancelEvent == _streamCancelEvent) {
                    _abortStream();
                }
                return;
            }
            const UiState now = _uiStateService.uiEvent().state;
            // Before the stream plays, as a whole-file run; once the stream has ended, nothing.
            if (now != UiState::Preprocessing && now != UiState::AvProcessing && now != UiState::Streaming) {
                return;
            }
            const UiState state = now == UiState::Streaming ? UiState::Streaming : UiState::AvProcessing;
            _uiStateService.dispatch(UiEvent{state, Progress{complete, percentage, complete ? nullptr : cancelEvent}},
                                     true);
        });
    };
    watch.failed = [this](const std::string& message) {
        _runInBackground([this, message] { _failSegmentedStream(message); });
    };
    return watch;
}

void MediaControlService::_failSegmentedStream(const std::string& message) {
    log()->error("The conversion failed while streaming: {}", message);
    _services.castController.stop();
    _session.endConversion();
    _reportError(message);
}

void MediaControlService::_streamPlays(std::shared_ptr<CancelEvent> cancelEvent) {
    _streaming = true;
    _streamSeenPlaying = false;
    _streamReached.reset();
    _streamCancelEvent = std::move(cancelEvent);
    if (_streamCancelEvent) {
        _abortWatch.start();
    }
}

void MediaControlService::_onUiEvent(const UiEvent& uiEvent) {
    if (!_streaming) {
        return;
    }
    if (uiEvent.state != UiState::Streaming) {
        _endStream(false);
        return;
    }
    // The receiver reports no idle player: a stopped or finished one has no media.
    if (mediaState().isPlaying() || mediaState().isPaused()) {
        _streamSeenPlaying = true;
        _streamReached = mediaState().currentTime;
    } else if (auto fallback =
                   _streamPlan ? StreamSession::fallbackOf(castState(), _streamReached, *_streamPlan) : std::nullopt) {
        // Its player failed on it early: the stream ends here, and the converted one replaces it.
        _streaming = false;
        _streamCancelEvent.reset();
        _abortWatch.stop();
        _runInBackground([this, plan = *std::exchange(_streamPlan, std::nullopt),
                          fallback = std::move(*fallback)]() mutable {
            _fallBack(plan, std::move(fallback), "its player failed");
        });
    } else if (_streamSeenPlaying) {
        _endStream(true);
    }
}

void MediaControlService::_endStream(bool stillConnected) {
    _streaming = false;
    _streamPlan.reset();
    _streamCancelEvent.reset();
    _abortWatch.stop();
    log()->info("The stream ended");
    // Still connected: the conversion's progress goes from the window.
    if (stillConnected) {
        _uiStateService.dispatch(UiEvent{UiState::Streaming, {}});
    }
    // It may wait for the conversion's thread.
    _runInBackground([this] { _session.endConversion(); });
}

void MediaControlService::_abortStream() {
    _streaming = false;
    _streamPlan.reset();
    _streamCancelEvent.reset();
    _abortWatch.stop();
    log()->info("Aborting the stream and its conversion");
    _runInBackground([this] {
        _services.castController.stop();
        _session.endConversion();
        _disconnectReceiver();
    });
}

UiEvent MediaControlService::_streamingEvent(const ProcessedStream& plan) {
    if (!plan.converter) {
        return UiEvent{UiState::Streaming, {}};
    }
    const std::size_t total = std::max<std::size_t>(plan.converter->plan().size(), 1);
    const std::size_t made = plan.converter->madeCount();
    const bool complete = made >= total;
    return UiEvent{UiState::Streaming, Progress{complete, static_cast<int>(made * 100 / total),
                                                complete ? nullptr : plan.cancelEvent}};
}

void MediaControlService::_prepare(StreamRequest request, std::optional<TranscodeParams> alreadyProcessed) {
    auto cancelEvent = std::make_shared<CancelEvent>();
    PreparedStream plan = _session.prepare(std::move(request), _progressCallback(cancelEvent), cancelEvent,
                                           alreadyProcessed, _conversionWatch(cancelEvent));
    const ConversionPlan& conversion = plan.conversion();
    log()->info("Input file: container='{}', codecs={}, resolution={}", plan.inputContainer,
                conversion.inputCodecs.toString(), conversion.inputResolution.toString());
    log()->info("Output file: container='{}', codecs={}, resolution={}", plan.outputContainer,
                conversion.params.outputCodecNames.toString(), conversion.outputResolution().toString());

    if (plan.requiresProcessing()) {
        _runInForeground([this, plan = std::move(plan)] { _confirmProcessing(plan); });
        return;
    }
    _process(std::move(plan));
}

void MediaControlService::_confirmProcessing(PreparedStream plan) {
    if (!dialogQuestionOkCancel(QStringLiteral("Media Processing"),
                                QString::fromStdString(transcodingQuestion(*plan.transcoder)))) {
        _cancelAction();
        return;
    }
    // This run overwrites the processed copy, so the copy of the last completed run is gone
    // whether or not this one completes.
    _lastTranscodeParams.reset();
    _runInBackground([this, plan = std::move(plan)] { _process(plan); });
}

void MediaControlService::_process(PreparedStream plan) {
    std::optional<ProcessedStream> processed = _session.process(plan);
    if (!processed) {
        _cancelAction();
        return;
    }
    if (processed->processedNow) {
        _runInForeground([this, processed = std::move(*processed)] {
            _lastTranscodeParams = processed.params;
            _confirmStreaming(processed);
        });
        return;
    }
    _cast(std::move(*processed));
}

void MediaControlService::_confirmStreaming(ProcessedStream plan) {
    if (!dialogQuestionOkCancel(QStringLiteral("Streaming"),
                                QStringLiteral("Media processing finished!\n\nProceed with streaming?\n"))) {
        _cancelAction();
        return;
    }
    _runInBackground([this, plan = std::move(plan)] { _cast(plan); });
}

void MediaControlService::_cast(ProcessedStream plan) {
    try {
        _session.cast(plan, [this](StreamSession::CastStage stage) {
            if (stage == StreamSession::CastStage::Connecting) {
                _uiStateService.dispatch(notComplete(UiState::Connecting));
            }
        });
    } catch (const StreamSessionError& ex) {
        if (auto fallback = StreamSession::fallbackOf(ex, plan)) {
            _fallBack(plan, std::move(*fallback), ex.what());
            return;
        }
        std::optional<StreamRequest> retry = StreamSession::audioRetryOf(ex, plan);
        if (!retry) {
            throw;
        }
        log()->warn("The receiver refused the AC-3 audio: {}", ex.what());
        _runInForeground([this, retry = std::move(*retry)] { _confirmAudioConversion(retry); });
        return;
    }
    // Failed before it played: the watch has been told, and ends the stream.
    if (plan.conversionFailed()) {
        return;
    }
    UiEvent streaming = _streamingEvent(plan);
    _runInForeground([this, streaming, cancelEvent = streaming.progress.cancelEvent, plan] {
        _streamPlays(cancelEvent);
        _streamPlan = plan;
        _uiStateService.dispatch(streaming, true);
        // Aborted while it was being loaded.
        if (cancelEvent && cancelEvent->isSet()) {
            _abortStream();
        }
    });
}

void MediaControlService::_fallBack(const ProcessedStream& refused, StreamSession::Fallback fallback,
                                    const std::string& why) {
    // Converted for the safe profile without asking, and remembered for the device.
    log()->warn("'{}' refused the stream as it is: {}", refused.request.deviceName, why);
    _services.settings.rememberRefused(refused.request.deviceName, fallback.refusedCodecs);
    _lastTranscodeParams.reset();
    UiEvent converting = notComplete(UiState::Preprocessing);
    converting.notice =
        fmt::format("'{}' refused the stream as it is; converting it for the safe profile", refused.request.deviceName);
    _uiStateService.dispatch(std::move(converting));
    _convertAudio(std::move(fallback.request));
}

void MediaControlService::_confirmAudioConversion(StreamRequest retry) {
    if (!dialogQuestionYesNo(QStringLiteral("Receiver Audio"), QString::fromLatin1(AUDIO_REFUSED_QUESTION))) {
        _cancelAction();
        return;
    }
    // The conversion rewrites the processed copy.
    _lastTranscodeParams.reset();
    _uiStateService.dispatch(notComplete(UiState::Preprocessing));
    _runInBackground([this, retry = std::move(retry)] { _convertAudio(retry); });
}

void MediaControlService::_convertAudio(StreamRequest retry) {
    auto cancelEvent = std::make_shared<CancelEvent>();
    const PreparedStream plan = _session.prepare(std::move(retry), _progressCallback(cancelEvent), cancelEvent,
                                                 std::nullopt, _conversionWatch(cancelEvent));
    log()->info("Converting the audio: codecs={} -> {}", plan.conversion().inputCodecs.toString(),
                plan.conversion().params.outputCodecNames.toString());
    std::optional<ProcessedStream> processed = _session.process(plan);
    if (!processed) {
        _cancelAction();
        return;
    }
    _cast(std::move(*processed));
}

}  // namespace welmo
