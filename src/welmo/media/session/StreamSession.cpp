#include "welmo/media/session/StreamSession.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "welmo/media/casting/CastController.h"
#include "welmo/media/casting/CastException.h"
#include "welmo/media/processing/MediaException.h"
#include "welmo/media/processing/MediaProcessingService.h"
#include "welmo/media/processing/subtitles/SubtitleException.h"
#include "welmo/media/streaming/MediaServer.h"
#include "welmo/media/streaming/SegmentRoutes.h"
#include "welmo/utils/Paths.h"

namespace welmo {

namespace {

using Step = StreamSessionError::Step;
using Cause = StreamSessionError::Cause;

// The receiver's answer to a load it took but could not play, as the cast client reports it.
bool isLoadRefusal(const CastException& error) {
    return std::string_view(error.what()).find("could not load the media: LOAD_FAILED") != std::string_view::npos;
}

// The folder of a job's segments: named after what makes them, the input's size and time
// included, so that the same job finds them again and a changed file does not.
std::string segmentFolderName(const TranscodeParams& params) {
    std::error_code error;
    const auto size = std::filesystem::file_size(params.inputFile, error);
    const auto written = std::filesystem::last_write_time(params.inputFile, error).time_since_epoch().count();
    const std::string key = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", params.inputFile.string(),
                                        params.inputStreamIds.video, params.inputStreamIds.audio,
                                        params.outputCodecNames.video, params.outputCodecNames.audio,
                                        params.maxResolution.toString(), params.maxAudioChannels, params.videoLevel,
                                        error ? 0 : size, error ? 0 : written, "fmp4");
    return fmt::format("segments-{:016x}", std::hash<std::string>{}(key));
}

// A failure of the conversion before the first segment is ready is the process step's to raise;
// after it, the watch's to report.
struct Handoff {
    std::mutex mutex;
    bool firstReady = false;
    std::optional<std::string> earlyFailure;
};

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
                                      const std::optional<TranscodeParams>& alreadyProcessed,
                                      ConversionWatch watch) const {
    return runStep(Step::Prepare, [&] {
        PreparedStream plan;
        plan.cancelEvent = cancelEvent;
        plan.watch = std::move(watch);
        const MediaProbe probe = _processing.probe(request.videoFile);
        plan.metaData = probe.metaData();
        plan.inputContainer = fileExtension(request.videoFile);
        plan.outputContainer = request.profile.outputContainer(request.videoFile);
        // A video without audio has an empty audio list: the window then passes -1.
        const Streams streams{0, std::max(request.audioStream, 0)};
        TranscodeParams params = request.profile.transcodeParams(request.videoFile, streams);
        if (request.subtitles) {
            // Picture subtitles cannot be a text track: they are drawn into the video.
            params.burnIn = request.subtitles->burnIn(probe);
        }
        plan.transcoder = _processing.createTranscoder(planConversion(probe, std::move(params), plan.outputContainer),
                                                       std::move(progress), std::move(cancelEvent));
        const ConversionPlan& conversion = plan.conversion();
        plan.alreadyProcessed =
            conversion.requiresProcessing() && alreadyProcessed && conversion.params == *alreadyProcessed;
        if (request.playWhileConverting && plan.requiresProcessing()) {
            // Nothing when the file cannot be cut without decoding it: it is then processed whole.
            plan.segments = planSegments(conversion);
        }
        plan.request = std::move(request);
        return plan;
    });
}

std::optional<ProcessedStream> StreamSession::process(const PreparedStream& plan) const {
    return runStep(Step::Process, [&]() -> std::optional<ProcessedStream> {
        ProcessedStream result;
        const auto current = _server.segmentRoutes().converter();
        _endConversion(plan.segments && current && current->folder() == _segmentFolder(*plan.segments));
        if (plan.segments) {
            result.converter = _startConversion(plan);
            if (!result.converter) {
                return std::nullopt;
            }
        } else if (plan.requiresProcessing()) {
            if (!plan.transcoder->run()) {
                return std::nullopt;
            }
            result.processedNow = true;
            result.inputEndedEarly = plan.transcoder->earlyEnd();
        }
        if (plan.request.subtitles && !plan.conversion().burnIn()) {
            try {
                result.subtitlesFile = plan.request.subtitles->toVtt();
            } catch (const std::system_error& e) {
                // A subtitle file that cannot be read is the user's to fix, like a malformed one.
                throw SubtitleException(e.what());
            }
        }
        result.request = plan.request;
        result.cancelEvent = plan.cancelEvent;
        result.title = plan.request.title.value_or(plan.metaData.title);
        result.movieFile = result.converter ? plan.request.videoFile : plan.transcoder->outputFile();
        result.params = plan.conversion().params;
        result.servedCodecs = plan.conversion().servedCodecs();
        return result;
    });
}

std::shared_ptr<SegmentConverter> StreamSession::_startConversion(const PreparedStream& plan) const {
    const SegmentJob& job = *plan.segments;
    const TranscodeParams& params = job.conversion.params;
    const std::filesystem::path folder = _segmentFolder(job);
    log()->info("Converting '{}' into segments in '{}' while it plays", params.inputFile.string(), folder.string());
    auto handoff = std::make_shared<Handoff>();
    auto progress = [report = plan.watch.progress](std::size_t made, std::size_t total) {
        if (report && total > 0) {
            report(static_cast<int>(made * 100 / total), made == total);
        }
    };
    auto failure = [handoff, failed = plan.watch.failed](const std::string& message) {
        {
            std::lock_guard lock(handoff->mutex);
            if (!handoff->firstReady) {
                handoff->earlyFailure = message;
                return;
            }
        }
        if (failed) {
            failed(message);
        }
    };
    const std::uint64_t bound = SegmentConverter::boundOf(plan.request.segmentCacheMiB, folder);
    auto converter = std::make_shared<SegmentConverter>(job, folder, std::move(progress), std::move(failure),
                                                        plan.watch.endedEarly, bound);
    using namespace std::chrono_literals;
    for (;;) {
        if (plan.cancelEvent && plan.cancelEvent->isSet()) {
            converter->close();
            return nullptr;
        }
        const SegmentConverter::Answer first = converter->segment(0, 100ms);
        if (first.status == SegmentConverter::Status::Ready) {
            break;
        }
        if (first.status == SegmentConverter::Status::Missing) {
            converter->close();
            throw MediaException("Cannot segment " + params.inputFile.string() + ": it has no segment to play");
        }
        if (first.status == SegmentConverter::Status::Failed) {
            const std::string message = converter->error().value_or("The segment conversion failed");
            converter->close();
            throw MediaException(message);
        }
    }
    std::optional<std::string> soonAfter;
    {
        std::lock_guard lock(handoff->mutex);
        handoff->firstReady = true;
        soonAfter = std::move(handoff->earlyFailure);
    }
    // The first segment is there, so a failure came after it, however soon: the watch's, which
    // then stops the stream, whichever thread got here first.
    if (soonAfter && plan.watch.failed) {
        plan.watch.failed(*soonAfter);
    }
    return converter;
}

std::filesystem::path StreamSession::_segmentFolder(const SegmentJob& job) const {
    return _processing.storageDir() / segmentFolderName(job.conversion.params);
}

void StreamSession::endConversion() const { _endConversion(false); }

void StreamSession::_endConversion(bool keepSegments) const {
    SegmentRoutes& routes = _server.segmentRoutes();
    const std::shared_ptr<SegmentConverter> converter = routes.converter();
    routes.setConverter(nullptr);
    if (!converter) {
        return;
    }
    if (keepSegments) {
        log()->info("The stream ended; the same one starts again with the segments made");
        converter->end();
    } else {
        log()->info("The stream ended: its conversion stops and its segments go");
        converter->close();
    }
}

void StreamSession::cast(const ProcessedStream& plan, const CastStageCallback& onStage) const {
    try {
        _cast(plan, onStage);
    } catch (...) {
        // A stream that does not play is not converted further.
        if (plan.converter) {
            endConversion();
        }
        throw;
    }
}

void StreamSession::_cast(const ProcessedStream& plan, const CastStageCallback& onStage) const {
    runStep(Step::Cast, [&] {
        _server.mediaContent().setMovieFile(plan.movieFile);
        _server.mediaContent().setSubtitlesFile(plan.subtitlesFile);
        _server.segmentRoutes().setConverter(plan.converter);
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
        const ReceiverProfile& profile = plan.request.profile;
        if (plan.converter) {
            load.movieUrl = _server.playlistUrl().value_or("");
            load.movieMime = profile.playlistMime;
            load.hlsSegmentFormat = profile.segmentFormat;
            load.hlsVideoSegmentFormat = profile.segmentFormat;
            load.duration = static_cast<double>(plan.converter->plan().total()) / 1e6;
        } else {
            load.movieUrl = _server.movieUrl().value_or("");
            load.movieMime = profile.movieMime;
        }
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
