#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "welmo/media/casting/CastState.h"
#include "welmo/media/processing/CancelEvent.h"
#include "welmo/media/processing/MetaData.h"
#include "welmo/media/processing/subtitles/SubtitlesSource.h"
#include "welmo/media/processing/Transcoder.h"
#include "welmo/media/processing/segments/SegmentConverter.h"
#include "welmo/media/session/ReceiverProfile.h"
#include "welmo/media/session/StreamSessionError.h"
#include "welmo/utils/Loggable.h"
#include "welmo/utils/chrono/TimeUnit.h"

namespace welmo {

class CastController;
class MediaProcessingService;
class MediaServer;

// One stream from a video file to a receiver, as the user asked for it.
struct StreamRequest {
    std::filesystem::path videoFile;
    StreamId audioStream = 0;
    // Converted in the processing step; none for no subtitles.
    std::shared_ptr<ISubtitlesSource> subtitles;
    DeviceName deviceName;
    ReceiverProfile profile;
    // The title shown on the receiver; without one, the video's own.
    std::optional<std::string> title;
    // A file that needs processing plays as a segmented stream made while the receiver plays,
    // when it can be cut; else it is processed whole first.
    bool playWhileConverting = false;
    // Where playback starts (a resumed stream): the load says so, and a segmented stream's
    // conversion starts at the segment that holds it.
    std::optional<TimeUnit> startAt;
    // Loaded over the connection already open to the device when there is one (the next entry of
    // a queue), instead of connecting anew.
    bool keepConnection = false;
    // The bound of a segmented stream's segments on the disk, in MiB; without one (or 0), the
    // converter's default.
    std::optional<std::uint64_t> segmentCacheMiB;
};

// How a segmented stream's conversion is followed once its first segment is ready, on the
// conversion's thread: the progress callback gets the share of segments made; `failed` is told
// once of a failure after the first segment, and not before the stream plays (one that came
// before the load went through is told by cast, on its thread); `endedEarly` once when the input
// ends well short of its length.
struct ConversionWatch {
    Transcoder::Callback progress;
    SegmentConverter::Failure failed;
    SegmentConverter::EndedEarly endedEarly;
};

// What prepare found: the plan that process takes.
struct PreparedStream {
    StreamRequest request;
    MetaData metaData;
    std::string inputContainer;
    std::string outputContainer;
    std::shared_ptr<Transcoder> transcoder;
    // A completed run with the same parameters already left the copy: it is not made again.
    bool alreadyProcessed = false;
    // Set when the stream plays while it is converted, segment by segment.
    std::optional<SegmentJob> segments;
    ConversionWatch watch;
    std::shared_ptr<CancelEvent> cancelEvent;

    // What is done to the input, decided once.
    const ConversionPlan& conversion() const { return transcoder->plan(); }
    // A copy has to be made now.
    bool requiresProcessing() const { return conversion().requiresProcessing() && !alreadyProcessed; }
};

// The failure of a segmented stream's conversion, on its way from the converter's thread to the
// watch, told once. Until the stream plays it is held: one that comes before the first segment is
// the process step's error instead, one after it is told once the load went through.
class ConversionFailure {
public:
    explicit ConversionFailure(SegmentConverter::Failure tell) : _tell(std::move(tell)) {}

    // The failure, once the conversion has failed, told yet or not.
    std::optional<std::string> message() const;

private:
    friend class StreamSession;
    // The converter's failure callback.
    void report(const std::string& message);
    // The load went through: a failure held is told now, and any later one at once.
    void streamPlays();

    mutable std::mutex _mutex;
    bool _plays = false;
    std::optional<std::string> _message;
    SegmentConverter::Failure _tell;
};

// What process made: the plan that cast takes.
struct ProcessedStream {
    StreamRequest request;
    std::string title;
    std::filesystem::path movieFile;
    std::optional<std::filesystem::path> subtitlesFile;
    // The parameters of the copy (or of the input served as it is).
    TranscodeParams params;
    // The codecs of what is served; the audio one is empty without audio.
    Codecs servedCodecs;
    // A transcoder ran in this step and completed.
    bool processedNow = false;
    // Set when that run found the input shorter than its container announced.
    std::optional<EarlyEnd> inputEndedEarly;
    // A segmented stream: the converter that goes on making it while it plays (its first
    // segment is ready). `movieFile` is then the input.
    std::shared_ptr<SegmentConverter> converter;
    // The run's cancel event: set while a segmented stream plays, it ends the conversion.
    std::shared_ptr<CancelEvent> cancelEvent;
    // Of a segmented stream: its conversion's failure, held until the stream plays.
    std::shared_ptr<ConversionFailure> conversionFailure;

    // The conversion of the segmented stream has failed, before it played or since.
    std::optional<std::string> conversionFailed() const {
        return conversionFailure ? conversionFailure->message() : std::nullopt;
    }
};

// The road from a video file to a receiver that plays it, in three steps, each run on the
// caller's (worker) thread and each handing the next one its result: prepare (probe, choose the
// container, decide), process (transcode when needed, convert the chosen subtitles), cast
// (publish on the media server, connect, load). Every failure is a StreamSessionError.
// The session keeps no request data between steps.
class StreamSession : public Loggable {
public:
    enum class CastStage { Connecting, Loading };
    using CastStageCallback = std::function<void(CastStage)>;

    // Where the published URLs point: at this computer's end of the connection to the device, or at
    // the host the server was made with (a host given on the command line).
    enum class HostChoice { DeviceConnection, Fixed };

    StreamSession(MediaProcessingService& processing, MediaServer& server, CastController& controller,
                  HostChoice hostChoice = HostChoice::DeviceConnection);

    // `alreadyProcessed`: the parameters of the last completed run whose copy is still there.
    // `watch` follows the conversion of a segmented stream (the progress passed here is not used then).
    PreparedStream prepare(StreamRequest request, Transcoder::Callback progress = {},
                           std::shared_ptr<CancelEvent> cancelEvent = nullptr,
                           const std::optional<TranscodeParams>& alreadyProcessed = std::nullopt,
                           ConversionWatch watch = {}) const;
    // Empty when the run was cancelled. A new stream ends the one before (endConversion; the
    // same job again keeps what its folder holds). A segmented stream's converter starts in a
    // folder of the storage named after the job; the step returns once the first segment is ready.
    std::optional<ProcessedStream> process(const PreparedStream& plan) const;
    // Publishes the segmented stream's playlist instead of the movie when there is one. Once the
    // load went through, a conversion failure held until then is told to the watch.
    void cast(const ProcessedStream& plan, const CastStageCallback& onStage = {}) const;
    // The stream ended (a disconnect, a stop, the end of the film, the window's close, a new
    // stream): takes the segmented stream off the server, stops its conversion at once and removes
    // its folder. Nothing when there is none. Not from the conversion's own callbacks: it joins
    // the conversion's thread. With `only`, nothing unless that converter is still the one
    // served: the end of a stream, run late, leaves the stream that followed it alone.
    void endConversion(const std::shared_ptr<SegmentConverter>& only = nullptr) const;
    // Makes the first `count` segments of a segmented stream (from the one at its start) into the
    // folder process will take them from, then stops: the next entry of a queue, made ready while
    // the current one plays. Returns early, with what was made, once `enough` is set. True when
    // they were made; false when cancelled, failed or there is nothing to make ahead.
    bool makeFirstSegments(const PreparedStream& plan, std::size_t count, const CancelEvent& enough) const;
    // A prepared stream that will not be processed: the segments made ahead for it go, unless the
    // stream served is made in the same folder.
    void discard(const PreparedStream& plan) const;

    // When cast raised `error` because the receiver refused the AC-3 audio of what `refused` served
    // (it answered the load with LOAD_FAILED): the request that converts that audio to AAC and
    // keeps the rest, to be loaded again. Nothing for any other failure.
    static std::optional<StreamRequest> audioRetryOf(const StreamSessionError& error, const ProcessedStream& refused);

    // When cast raised `error` because the receiver refused (LOAD_FAILED) a stream it was said to
    // play as it is: the request that converts it for the safe profile, and the codec it was sent
    // unconverted that the safe profile converts (the video's if any), to be remembered for the device. Nothing for any
    // other failure, or when the stream was made for the safe profile already. Try it before the
    // AC-3 retry.
    struct Fallback {
        StreamRequest request;
        std::vector<std::string> refusedCodecs;
    };
    static std::optional<Fallback> fallbackOf(const StreamSessionError& error, const ProcessedStream& refused);

    // How long a stream that loaded may play before a failure of its player no longer counts as
    // the receiver refusing it.
    static constexpr std::int64_t EARLY_FAILURE_SECONDS = 10;
    // The same fallback when the receiver took the load of `refused` but its player then ended in
    // ERROR (`state`) before it played EARLY_FAILURE_SECONDS past where it started; `reached` is
    // where it was last seen playing, none when it never was. Nothing for any other end.
    static std::optional<Fallback> fallbackOf(const CastState& state, const std::optional<TimeUnit>& reached,
                                              const ProcessedStream& refused);

private:
    // Starts the converter into `result`; false when cancelled before the first segment was ready.
    bool _startConversion(const PreparedStream& plan, ProcessedStream& result) const;
    std::filesystem::path _segmentFolder(const SegmentJob& job) const;
    void _cast(const ProcessedStream& plan, const CastStageCallback& onStage) const;
    void _endConversion(bool keepSegments, const SegmentConverter* only = nullptr) const;

    MediaProcessingService& _processing;
    MediaServer& _server;
    CastController& _controller;
    HostChoice _hostChoice;
};

}  // namespace welmo
