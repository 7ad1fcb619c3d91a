/*
 * Turns a request to play a video file into a stream on a receiver, and offers new requests when
 * the receiver refuses it. The plan from prepare goes into process, and its result into cast; both
 * are passed by the caller, so the session itself remembers no stream. What the calls share is the
 * converter held by the server's segment routes: process, discard and endConversion look there to
 * see which stream is running and which folder it uses. A conversion works on its own thread, and
 * ConversionFailure carries its error over to the caller's side. Errors of the media, subtitle and
 * cast parts leave each step as a StreamSessionError, which audioRetryOf and fallbackOf then read.
 */
#include "welmo/media/session/StreamSession.h"

#include <algorithm>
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

// The folder of a job's segments: named after what makes them, the input's size and time
// included, so that the same job finds them again and a changed file does not.
std::string segmentFolderName(const TranscodeParams& params) {
    // The error_code overloads report an unreadable input through `error` instead of throwing, so
    // this function still gives a name.
    std::error_code error;
    const auto size = std::filesystem::file_size(params.inputFile, error);
    const auto written = std::filesystem::last_write_time(params.inputFile, error).time_since_epoch().count();
    // The fields and their order decide the name. Adding, dropping or moving one gives the same
    // job another folder, and the segments it already has are no longer found.
    const std::string key = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", params.inputFile.string(),
                                        params.inputStreamIds.video, params.inputStreamIds.audio,
                                        params.outputCodecNames.video, params.outputCodecNames.audio,
                                        params.maxResolution.toString(), params.maxAudioChannels, params.videoLevel,
                                        error ? 0 : size, error ? 0 : written, "fmp4");
    // What the receiver plays as it is decides what the segments copy.
    std::string plays = params.showsHdr ? "hdr" : "";
    // The lists are written in the order they come, so the same capabilities in another order name
    // another folder.
    for (const VideoCapability& video : params.playsVideo) {
        plays += fmt::format("|{}:{}:{}:{}:{}", video.codec, video.maxResolution.toString(), video.maxLevel,
                             video.maxBitDepth, video.maxFrameRate);
    }
    for (const CodecName& audio : params.playsAudio) {
        plays += "|" + audio;
    }
    // The suffix is added only when there is something to say. With HDR shown and "ac3" as the one
    // audio codec played as it is, the key ends in "|playshdr|ac3".
    const std::string named = plays.empty() ? key : key + "|plays" + plays;
    // The hash is padded to 16 hexadecimal digits: a hash of 255 gives
    // "segments-00000000000000ff".
    return fmt::format("segments-{:016x}", std::hash<std::string>{}(named));
}

// The segment a stream starts playing in.
std::size_t firstSegmentOf(const SegmentJob& job, const std::optional<TimeUnit>& startAt) {
    // Without a start the stream begins at segment 0. An empty plan gives 0 too, so segmentAt is
    // not asked about a plan with no segments.
    if (!startAt || job.plan.size() == 0) {
        return 0;
    }
    // The plan counts in microseconds: a start at 90 s is looked up as 90000000.
    return job.plan.segmentAt(Microseconds(*startAt).value());
}

// Runs one step and turns what its parts raise into the session's error.
template <typename Work>
auto runStep(Step step, Work&& work) -> decltype(work()) {
    // An exception of a type not caught below passes through unchanged. That is why process itself
    // turns a std::system_error from the subtitles into a SubtitleException.
    try {
        return work();
    } catch (const StreamSessionError&) {
        // An error that is already the session's keeps the step and cause it was made with.
        throw;
    } catch (const SubtitleException& e) {
        throw StreamSessionError(step, Cause::Subtitle, e.what(), std::current_exception());
    } catch (const LoadRefused& e) {
        // Handlers are tried in order, so this one has to stay ahead of the CastException one: the
        // final `true` is what loadRefused reports, and without it neither audioRetryOf nor
        // fallbackOf(error) would offer anything.
        throw StreamSessionError(step, Cause::Cast, e.what(), std::current_exception(), true);
    } catch (const CastException& e) {
        throw StreamSessionError(step, Cause::Cast, e.what(), std::current_exception());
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
    // Reached only by a value outside the enumerators. With no default case, a compiler that
    // checks switches over enums can point out an enumerator added later.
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

std::optional<std::string> ConversionFailure::message() const {
    std::lock_guard lock(_mutex);
    return _message;
}

// Called through the converter's failure callback. `_message` and `_plays` change under the same
// mutex, so whichever of report and streamPlays comes second sees what the first one left and does
// the telling; neither order loses the message or tells it twice.
void ConversionFailure::report(const std::string& message) {
    {
        std::lock_guard lock(_mutex);
        // The first failure stands; later ones are dropped.
        if (_message) {
            return;
        }
        _message = message;
        if (!_plays) {
            return;
        }
    }
    // Called after the lock is released: a callback that asks for message() would otherwise wait
    // on a mutex its own thread holds.
    if (_tell) {
        _tell(message);
    }
}

void ConversionFailure::streamPlays() {
    std::optional<std::string> held;
    {
        std::lock_guard lock(_mutex);
        // A second call must not tell a held failure again.
        if (_plays) {
            return;
        }
        _plays = true;
        held = _message;
    }
    // It came before the load went through, however soon: told now, on the caller's thread.
    if (held && _tell) {
        _tell(*held);
    }
}

// The three services are kept as references, so they must outlive the session.
StreamSession::StreamSession(MediaProcessingService& processing, MediaServer& server, CastController& controller,
                             HostChoice hostChoice)
    : _processing(processing), _server(server), _controller(controller), _hostChoice(hostChoice) {}

PreparedStream StreamSession::prepare(StreamRequest request, Transcoder::Callback progress,
                                      std::shared_ptr<CancelEvent> cancelEvent,
                                      const std::optional<TranscodeParams>& alreadyProcessed,
                                      ConversionWatch watch) const {
    return runStep(Step::Prepare, [&] {
        PreparedStream plan;
        // Copied here because the transcoder is given the original further down. Both then share
        // one event, so setting it reaches the run and the loops that wait for segments.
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
        // This has to come before conversion() is used, since that reads the plan through the
        // transcoder.
        plan.transcoder = _processing.createTranscoder(planConversion(probe, std::move(params), plan.outputContainer),
                                                       std::move(progress), std::move(cancelEvent));
        const ConversionPlan& conversion = plan.conversion();
        // Must be set before requiresProcessing() is asked below: a copy that is already there
        // makes it false, so no segments are planned and the finished copy is used.
        plan.alreadyProcessed =
            conversion.requiresProcessing() && alreadyProcessed && conversion.params == *alreadyProcessed;
        if (request.playWhileConverting && plan.requiresProcessing()) {
            // Nothing when the file cannot be cut without decoding it: it is then processed whole.
            plan.segments = planSegments(conversion);
        }
        // Moved last, because the steps above still read the request.
        plan.request = std::move(request);
        return plan;
    });
}

std::optional<ProcessedStream> StreamSession::process(const PreparedStream& plan) const {
    return runStep(Step::Process, [&]() -> std::optional<ProcessedStream> {
        ProcessedStream result;
        const auto current = _server.segmentRoutes().converter();
        // The earlier stream ends before anything new is made, so two converters do not work in
        // one folder. Its segments stay only when the new job has the same folder, as when the
        // same film is cast again; a whole-file stream has no job, so they go.
        _endConversion(plan.segments && current && current->folder() == _segmentFolder(*plan.segments));
        if (plan.segments) {
            if (!_startConversion(plan, result)) {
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
        // A segmented stream names the input here, not a copy. audioRetryOf relies on this to tell
        // whether the audio stream numbers are still those of the input.
        result.movieFile = result.converter ? plan.request.videoFile : plan.transcoder->outputFile();
        result.params = plan.conversion().params;
        result.servedCodecs = plan.conversion().servedCodecs();
        return result;
    });
}

std::filesystem::path StreamSession::_segmentFolder(const SegmentJob& job) const {
    return _processing.storageDir() / segmentFolderName(job.conversion.params);
}

bool StreamSession::makeFirstSegments(const PreparedStream& plan, std::size_t count, const CancelEvent& enough) const {
    if (!plan.segments || count == 0) {
        return false;
    }
    const SegmentJob& job = *plan.segments;
    const std::size_t first = firstSegmentOf(job, plan.request.startAt);
    // The end is cut to the plan: starting at segment 12 with a count of 3 in a plan of 14, `last`
    // is 14 and segments 12 and 13 are made.
    const std::size_t last = std::min(first + count, job.plan.size());
    log()->info("Making the first segments of '{}' ahead", job.conversion.params.inputFile.string());
    SegmentConverter converter(job, _segmentFolder(job));
    using namespace std::chrono_literals;
    // The index moves on only when a segment is ready. While the converter is busy the same one is
    // asked for again, and both cancel events are checked between the tries.
    for (std::size_t index = first; index < last;) {
        if (enough.isSet() || (plan.cancelEvent && plan.cancelEvent->isSet())) {
            return false;
        }
        const SegmentConverter::Status status = converter.segment(index, 100ms).status;
        if (status == SegmentConverter::Status::Ready) {
            ++index;
        } else if (status != SegmentConverter::Status::Busy) {
            return false;  // process meets the failure again and reports it
        }
    }
    return true;
}

void StreamSession::discard(const PreparedStream& plan) const {
    if (!plan.segments) {
        return;
    }
    const std::filesystem::path folder = _segmentFolder(*plan.segments);
    const auto served = _server.segmentRoutes().converter();
    // The stream being served may be the same job, and removing the folder would take away
    // segments it still plays from.
    if (served && served->folder() == folder) {
        return;
    }
    std::error_code error;
    if (std::filesystem::remove_all(folder, error) > 0) {
        log()->info("The segments made ahead for '{}' go", plan.request.videoFile.string());
    }
    if (error) {
        log()->warn("Cannot remove '{}': {}", folder.string(), error.message());
    }
}

bool StreamSession::_startConversion(const PreparedStream& plan, ProcessedStream& result) const {
    const SegmentJob& job = *plan.segments;
    const TranscodeParams& params = job.conversion.params;
    const std::filesystem::path folder = _segmentFolder(job);
    const std::size_t first = firstSegmentOf(job, plan.request.startAt);
    log()->info("Converting '{}' into segments in '{}' while it plays", params.inputFile.string(), folder.string());
    // Shared between the converter's callback and the result, so a failure can still be reported
    // after this method has returned.
    auto failure = std::make_shared<ConversionFailure>(plan.watch.failed);
    auto progress = [report = plan.watch.progress](std::size_t made, std::size_t total) {
        if (report && total > 0) {
            // Whole percent, rounded down: 37 of 120 segments give 30. The second argument is true
            // only when the last one is made.
            report(static_cast<int>(made * 100 / total), made == total);
        }
    };
    const std::uint64_t bound = SegmentConverter::boundOf(plan.request.segmentCacheMiB, folder);
    auto converter = std::make_shared<SegmentConverter>(
        job, folder, std::move(progress), [failure](const std::string& message) { failure->report(message); },
        plan.watch.endedEarly, bound);
    using namespace std::chrono_literals;
    // Asks in short waits so that a cancel is noticed while the first segment is being made. A
    // busy converter matches none of the cases below and the loop goes round again.
    for (;;) {
        if (plan.cancelEvent && plan.cancelEvent->isSet()) {
            converter->close();
            return false;
        }
        // A resumed stream's conversion starts where it plays from, not at the beginning.
        const SegmentConverter::Answer ready = converter->segment(first, 100ms);
        if (ready.status == SegmentConverter::Status::Ready) {
            break;
        }
        if (ready.status == SegmentConverter::Status::Missing) {
            converter->close();
            throw MediaException("Cannot segment " + params.inputFile.string() + ": it has no segment to play");
        }
        if (ready.status == SegmentConverter::Status::Failed) {
            const std::string message = converter->error().value_or("The segment conversion failed");
            converter->close();
            // The failure object may hold the same message, but it is dropped here without
            // streamPlays being called, so the user hears of it once, as the error of the process
            // step.
            throw MediaException(message);
        }
    }
    result.converter = std::move(converter);
    result.conversionFailure = std::move(failure);
    return true;
}

void StreamSession::endConversion(const std::shared_ptr<SegmentConverter>& only) const {
    // The pointer serves only to recognise the converter; the caller's shared_ptr keeps it alive
    // during the call.
    _endConversion(false, only.get());
}

void StreamSession::_endConversion(bool keepSegments, const SegmentConverter* only) const {
    const std::shared_ptr<SegmentConverter> converter = _server.segmentRoutes().takeConverter(only);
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
    // Not reached when the load failed: the cast's own error is then raised and a held conversion
    // failure is not told to the watch, though conversionFailed still gives it.
    if (plan.conversionFailure) {
        plan.conversionFailure->streamPlays();
    }
}

void StreamSession::_cast(const ProcessedStream& plan, const CastStageCallback& onStage) const {
    runStep(Step::Cast, [&] {
        _server.mediaContent().setMovieFile(plan.movieFile);
        _server.mediaContent().setSubtitlesFile(plan.subtitlesFile);
        // Null for a stream that is not segmented. Once set, this is the converter that process
        // and discard compare folders with and that endConversion takes.
        _server.segmentRoutes().setConverter(plan.converter);
        if (onStage) {
            onStage(CastStage::Connecting);
        }
        const CastState now = _controller.castStateSnapshot();
        const bool connected = now.isConnected() && now.deviceName == plan.request.deviceName;
        // An open connection is reused only when it leads to the requested device; a queue entry
        // for another one connects anew even with keepConnection.
        if (!plan.request.keepConnection || !connected) {
            _controller.connect(plan.request.deviceName);
        }
        // The URLs name the address the device already reaches us on, and from now on only that
        // device (and this computer) may fetch what is published.
        if (_hostChoice == HostChoice::DeviceConnection) {
            if (const auto local = _controller.localAddress()) {
                _server.setHost(*local);
            }
        }
        // Emptied first, so that the device of an earlier cast does not stay allowed when another
        // one is chosen.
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
            // The plan's length is in microseconds and the load wants seconds: 5400000000 becomes
            // 5400.
            load.duration = static_cast<double>(plan.converter->plan().total()) / 1e6;
        } else {
            load.movieUrl = _server.movieUrl().value_or("");
            load.movieMime = profile.movieMime;
        }
        load.subtitlesUrl = _server.subtitleUrl();
        load.subtitlesMime = plan.request.profile.subtitlesMime;
        load.thumbnailUrl = _server.thumbnailUrl();
        load.title = plan.title;
        if (plan.request.startAt) {
            load.startTime = static_cast<double>(Seconds(*plan.request.startAt).value());
        }
        _controller.stream(load);
    });
}

std::optional<StreamRequest> StreamSession::audioRetryOf(const StreamSessionError& error,
                                                         const ProcessedStream& refused) {
    // A retry that serves AAC no longer matches here, so a second refusal does not lead to the
    // same retry again.
    if (!error.loadRefused() || refused.servedCodecs.audio != receiverAudioName(ReceiverAudio::Ac3)) {
        return std::nullopt;
    }
    StreamRequest request = refused.request;
    // A processed copy holds the chosen audio stream alone.
    if (refused.movieFile != refused.request.videoFile) {
        // Stream 2 of the input, for example, is stream 0 of the copy made from it, and that copy
        // is the next input.
        request.audioStream = 0;
    }
    request.videoFile = refused.movieFile;
    // The title already settled on is passed on, so the retry does not fall back to the metadata
    // of the copy.
    request.title = refused.title;
    request.profile.audioCodec = std::string(receiverAudioName(ReceiverAudio::Aac));
    return request;
}

}  // namespace welmo

namespace welmo {

namespace {

// The request of `refused` for the safe profile, and what it was sent unconverted that the safe
// profile converts; nothing when it was made for the safe profile already.
std::optional<StreamSession::Fallback> safeFallbackOf(const ProcessedStream& refused) {
    const ReceiverProfile& profile = refused.request.profile;
    // Ends the chain: a stream refused with the safe profile gets no further fallback.
    if (profile.isSafe()) {
        return std::nullopt;
    }
    const ReceiverProfile safe = ReceiverProfile::forAudio(profile.audio());
    StreamSession::Fallback fallback{refused.request, {}};
    fallback.request.profile = safe;
    // The video sent as it is is the likelier cause: it alone is remembered when there is one;
    // else the audio sent as it is.
    if (refused.servedCodecs.video != safe.videoCodec) {
        // If the safe profile's video codec were "h264", a refused "hevc" stream would note "hevc"
        // alone, whatever its audio. When both codecs already match the safe ones the list stays
        // empty, yet the fallback is still returned.
        fallback.refusedCodecs.push_back(refused.servedCodecs.video);
    } else if (!refused.servedCodecs.audio.empty() && refused.servedCodecs.audio != safe.audioCodec) {
        fallback.refusedCodecs.push_back(refused.servedCodecs.audio);
    }
    return fallback;
}

}  // namespace

std::optional<StreamSession::Fallback> StreamSession::fallbackOf(const StreamSessionError& error,
                                                                 const ProcessedStream& refused) {
    return error.loadRefused() ? safeFallbackOf(refused) : std::nullopt;
}

std::optional<StreamSession::Fallback> StreamSession::fallbackOf(const CastState& state,
                                                                 const std::optional<TimeUnit>& reached,
                                                                 const ProcessedStream& refused) {
    const CastMediaState& media = state.mediaState;
    // The three conditions together single out a player that failed while the device can still be
    // reached. A lost connection, a stream still playing or a stop for another reason is no
    // refusal.
    if (!state.isConnectedOrRecoverable() || !media.isStopped() || media.idleReason != "ERROR") {
        return std::nullopt;
    }
    const TimeUnit start = refused.request.startAt.value_or(Seconds(0));
    // Measured from the start, not from zero: a stream resumed at 600 s and last seen at 605 s
    // played 5 s and gets the fallback, one seen at 610 s does not. With no position seen, it
    // counts as an early failure.
    if (reached && *reached - start >= Seconds(EARLY_FAILURE_SECONDS)) {
        return std::nullopt;
    }
    return safeFallbackOf(refused);
}

}  // namespace welmo
