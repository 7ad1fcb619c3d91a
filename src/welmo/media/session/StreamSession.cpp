#include "welmo/media/session/StreamSession.h"

#include <system_error>
#include <utility>

#include "welmo/media/casting/CastController.h"
#include "welmo/media/casting/CastException.h"
#include "welmo/media/processing/MediaException.h"
#include "welmo/media/processing/MediaProcessingService.h"
#include "welmo/media/processing/subtitles/SubtitleException.h"
#include "welmo/media/streaming/MediaServer.h"
#include "welmo/utils/Paths.h"

namespace welmo {

namespace {

using Step = StreamSessionError::Step;
using Cause = StreamSessionError::Cause;

// The receiver's answer to a load it took but could not play, as the cast client reports it.
bool isLoadRefusal(const CastException& error) {
    return std::string_view(error.what()).find("could not load the media: LOAD_FAILED") != std::string_view::npos;
}

// Runs one step and turns what its parts raise into the session's error.
template <typename Work>
auto runStep(Step step, Work&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const StreamSessionError&) {
        throw;
    } catch (const SubtitleException& e) {
        throw StreamSessionError(step, Cause::Subtitle, e.what(), std::current_exception());
    } catch (const CastException& e) {
        throw StreamSessionError(step, Cause::Cast, e.what(), std::current_exception(), isLoadRefusal(e));
    } catch (const MediaException& e) {
        throw StreamSessionError(step, Cause::Media, e.what(), std::current_exception());
    }
}

}  // namespace

std::string_view stepName(StreamSessionError::Step step) {
    switch (step) {
        case Step::Prepare:
            return "prepare";
        case Step::Process:
            return "process";
        case Step::Cast:
            return "cast";
    }
    return "";
}

std::string_view causeName(StreamSessionError::Cause cause) {
    switch (cause) {
        case Cause::Media:
            return "media";
        case Cause::Subtitle:
            return "subtitle";
        case Cause::Cast:
            return "cast";
    }
    return "";
}

StreamSession::StreamSession(MediaProcessingService& processing, MediaServer& server, CastController& controller,
                             HostChoice hostChoice)
    : _processing(processing), _server(server), _controller(controller), _hostChoice(hostChoice) {}

PreparedStream StreamSession::prepare(StreamRequest request, Transcoder::Callback progress,
                                      std::shared_ptr<CancelEvent> cancelEvent,
                                      const std::optional<TranscodeParams>& alreadyProcessed) const {
    return runStep(Step::Prepare, [&] {
        PreparedStream plan;
        plan.metaData = _processing.extractMetaData(request.videoFile);
        plan.inputContainer = fileExtension(request.videoFile);
        plan.outputContainer = request.profile.outputContainer(request.videoFile);
        // A video without audio has an empty audio list: the window then passes -1.
        const Streams streams{0, std::max(request.audioStream, 0)};
        TranscodeParams params = request.profile.transcodeParams(request.videoFile, streams);
        if (request.subtitles) {
            // Picture subtitles cannot be a text track: they are drawn into the video.
            params.burnIn = request.subtitles->burnIn();
        }
        plan.transcoder = _processing.createTranscoder(params, plan.outputContainer, std::move(progress),
                                                       std::move(cancelEvent));
        plan.alreadyProcessed = plan.transcoder->requireProcessing() && alreadyProcessed &&
                                plan.transcoder->params() == *alreadyProcessed;
        plan.request = std::move(request);
        return plan;
    });
}

std::optional<ProcessedStream> StreamSession::process(const PreparedStream& plan) const {
    return runStep(Step::Process, [&]() -> std::optional<ProcessedStream> {
        ProcessedStream result;
        if (plan.requiresProcessing()) {
            if (!plan.transcoder->run()) {
                return std::nullopt;
            }
            result.processedNow = true;
            result.inputEndedEarly = plan.transcoder->earlyEnd();
        }
        if (plan.request.subtitles && !plan.transcoder->burnIn()) {
            try {
                result.subtitlesFile = plan.request.subtitles->toVtt();
            } catch (const std::system_error& e) {
                // A subtitle file that cannot be read is the user's to fix, like a malformed one.
                throw SubtitleException(e.what());
            }
        }
        result.request = plan.request;
        result.title = plan.request.title.value_or(plan.metaData.title);
        result.movieFile = plan.transcoder->outputFile();
        result.params = plan.transcoder->params();
        const Transcoder& transcoder = *plan.transcoder;
        result.servedCodecs.video =
            transcoder.transcodeVideo() ? transcoder.outputCodecNames().video : transcoder.inputCodecNames().video;
        result.servedCodecs.audio =
            transcoder.transcodeAudio() ? transcoder.outputCodecNames().audio : transcoder.inputCodecNames().audio;
        return result;
    });
}

void StreamSession::cast(const ProcessedStream& plan, const CastStageCallback& onStage) const {
    runStep(Step::Cast, [&] {
        _server.mediaContent().setMovieFile(plan.movieFile);
        _server.mediaContent().setSubtitlesFile(plan.subtitlesFile);
        if (onStage) {
            onStage(CastStage::Connecting);
        }
        _controller.connect(plan.request.deviceName);
        // The URLs name the address the device already reaches us on, and from now on only that
        // device (and this computer) may fetch what is published.
        if (_hostChoice == HostChoice::DeviceConnection) {
            if (const auto local = _controller.localAddress()) {
                _server.setHost(*local);
            }
        }
        _server.clearPeers();
        if (const auto address = _controller.deviceAddress()) {
            _server.allowPeer(*address);
        }
        if (onStage) {
            onStage(CastStage::Loading);
        }
        StreamLoadRequest load;
        load.movieUrl = _server.movieUrl().value_or("");
        load.movieMime = plan.request.profile.movieMime;
        load.subtitlesUrl = _server.subtitleUrl();
        load.subtitlesMime = plan.request.profile.subtitlesMime;
        load.thumbnailUrl = _server.thumbnailUrl();
        load.title = plan.title;
        _controller.stream(load);
    });
}

StreamRequest StreamSession::audioConversionOf(const ProcessedStream& refused) {
    StreamRequest request = refused.request;
    // A processed copy holds the chosen audio stream alone.
    if (refused.movieFile != refused.request.videoFile) {
        request.audioStream = 0;
    }
    request.videoFile = refused.movieFile;
    request.title = refused.title;
    request.profile.audioCodec = std::string(receiverAudioName(ReceiverAudio::Aac));
    return request;
}

}  // namespace welmo
