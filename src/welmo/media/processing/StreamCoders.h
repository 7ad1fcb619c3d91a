#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "welmo/media/processing/ConversionPlan.h"
#include "welmo/media/processing/FfmpegUtils.h"
#include "welmo/media/processing/MetaData.h"
#include "welmo/media/processing/Resolution.h"
#include "welmo/media/processing/SubtitleOverlay.h"

namespace welmo {

// The cores this process may run on (its CPU affinity), at least one. Thread counts and queue
// depths of the coders follow it, so a process pinned to a few cores does not run (and hold
// frames for) as many threads as the machine has.
unsigned usableCores();

// Receives each encoded packet, in the output stream's time base with its stream index set, and
// nullptr after the video encoder drained at a cut: every packet of the frames before it came.
// Called from the coder's threads (video: its encoding thread); the sink does its own locking.
using PacketSink = std::function<void(AVPacket* packet)>;

// Whether the video frame with this time stamp (in the input stream's time base) must be a key frame.
using KeyframePredicate = std::function<bool(std::int64_t pts)>;

// Decodes one input stream and encodes it into a new stream of the output.
class StreamCoder {
public:
    virtual ~StreamCoder() = default;

    // A packet of the input stream, or nullptr to drain the decoder.
    virtual void decode(const AVPacket* packet) = 0;
    // Drains the decoder, then the encoder.
    virtual void flush() = 0;
    virtual int damagedPackets() const = 0;
    // Decoded frames that end at or before this time stamp (input stream's time base) are dropped:
    // what a seek to an earlier key frame brings along.
    virtual void setStartTime(std::int64_t pts) = 0;
    virtual AVStream* outputStream() const = 0;
};

// Video encoded as `settings` say, each frame keeping its input time stamp. `forceKeyframe`, when
// given, makes the frames it picks key frames that a player can start at; with `drainAtFirstCut`
// the encoder is drained before the first of them after the first frame (the sink then gets
// nullptr) and a new one goes on from it. `overlay`, when given, draws its subtitles onto the
// scaled frames (a new start time seeks it too).
std::unique_ptr<StreamCoder> makeVideoCoder(const std::filesystem::path& file, AVFormatContext* inputFormat,
                                            AVStream* input, AVFormatContext* output, PacketSink sink,
                                            const VideoOutput& settings, KeyframePredicate forceKeyframe = {},
                                            bool drainAtFirstCut = false,
                                            std::unique_ptr<SubtitleOverlay> overlay = nullptr);

// Audio encoded as `settings` say (AAC-LC in stereo or 5.1), timed consecutively from its first sample.
std::unique_ptr<StreamCoder> makeAudioCoder(const std::filesystem::path& file, AVStream* input,
                                            AVFormatContext* output, PacketSink sink, const AudioOutput& settings);

// A new output stream; std::bad_alloc when FFmpeg cannot make one.
AVStream* newStream(AVFormatContext* output);
// An output stream with the parameters of `in`, for packets copied as they are.
AVStream* copyStream(AVFormatContext* output, const AVStream* in, const std::filesystem::path& outputFile);
void copyLanguage(const AVStream* from, AVStream* to);

}  // namespace welmo
