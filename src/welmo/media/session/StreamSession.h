#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "welmo/media/casting/CastState.h"
#include "welmo/media/processing/CancelEvent.h"
#include "welmo/media/processing/MetaData.h"
#include "welmo/media/processing/subtitles/SubtitlesSource.h"
#include "welmo/media/processing/Transcoder.h"
#include "welmo/media/session/ReceiverProfile.h"
#include "welmo/media/session/StreamSessionError.h"
#include "welmo/utils/Loggable.h"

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

    // A copy has to be made now.
    bool requiresProcessing() const { return transcoder->requireProcessing() && !alreadyProcessed; }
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
    std::optional<Transcoder::EarlyEnd> inputEndedEarly;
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
    PreparedStream prepare(StreamRequest request, Transcoder::Callback progress = {},
                           std::shared_ptr<CancelEvent> cancelEvent = nullptr,
                           const std::optional<TranscodeParams>& alreadyProcessed = std::nullopt) const;
    // Empty when the run was cancelled.
    std::optional<ProcessedStream> process(const PreparedStream& plan) const;
    void cast(const ProcessedStream& plan, const CastStageCallback& onStage = {}) const;

    // The request that converts the audio of what `refused` served to AAC and keeps the rest.
    static StreamRequest audioConversionOf(const ProcessedStream& refused);

private:
    MediaProcessingService& _processing;
    MediaServer& _server;
    CastController& _controller;
    HostChoice _hostChoice;
};

}  // namespace welmo
