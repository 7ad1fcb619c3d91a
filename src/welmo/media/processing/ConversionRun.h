#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "welmo/media/processing/ConversionPlan.h"
#include "welmo/media/processing/FfmpegUtils.h"
#include "welmo/media/processing/StreamCoders.h"

namespace welmo {

// Where the media of an input cut short ends, against the length its container announces
// (seconds from the start).
struct EarlyEnd {
    double at = 0;
    double expected = 0;
    // "0:00:04.9 of 0:00:10.0"
    std::string toString() const;

    // Media that ends this much before the announced length counts as cut short.
    static constexpr double TOLERANCE_SECONDS = 2.0;
};

// The input of a run: the demuxer, which reads the chosen streams alone.
struct ConversionInput {
    ffmpeg::InputPtr context;
    int videoIndex = -1;
    int audioIndex = -1;

    AVStream* video() const { return context->streams[videoIndex]; }
    AVStream* audio() const { return audioIndex >= 0 ? context->streams[audioIndex] : nullptr; }
    // The next packet of a chosen stream; false at the end of the input.
    bool read(AVPacket* packet);
};

// Where a run's packets go: the whole copy, or the segments.
class ConversionOutput {
public:
    // A restart's start, microseconds on the input's clock: video frames and audio samples that end
    // before their time are dropped.
    struct Start {
        std::int64_t video = 0;
        std::int64_t audio = 0;
    };
    // The stretch of the input's clock that the output covers, microseconds.
    struct Span {
        std::int64_t origin = 0;
        std::int64_t length = 0;
    };

    virtual ~ConversionOutput() = default;

    // The muxer that the run adds the output streams to: the video's first, then the audio's.
    virtual AVFormatContext* muxer() = 0;
    // The streams are there: the output writes its header.
    virtual void open() = 0;
    // A packet of one of the muxer's streams, in that stream's time base. Called from the coders'
    // threads too: the output does its own locking.
    virtual void write(AVPacket* packet) = 0;
    // Whether the video encoder drains at the first cut after the start (the first key frame that
    // keyframes() asks for after the first frame) and goes on with a new one, so that the video
    // before the cut is written without waiting for the encoder's look-ahead.
    virtual bool drainAtFirstCut() const { return false; }
    // Every video packet before the first cut was written (from the video's encoding thread).
    virtual void videoDrained() {}
    // The output takes no more: the run ends there, without a flush.
    virtual bool done() const { return false; }
    // The input was read to its end and every coder drained.
    virtual void finish() = 0;

    // Where the run starts; nothing from the beginning.
    virtual std::optional<Start> start() const { return std::nullopt; }
    // Video frames (in the input stream's time base) the encoder must make key frames.
    virtual KeyframePredicate keyframes(AVRational) const { return {}; }
    // Positions the input at start() and hands back the packets read on the way, to go first.
    virtual std::vector<ffmpeg::PacketPtr> seek(ConversionInput&) { return {}; }
    // What the input should cover, for the early-end check; nothing to skip the check.
    virtual std::optional<Span> span() const = 0;
};

// One conversion of an input to a plan: open the chosen streams, set up a coder or a copy for each,
// read, drain the coders, check for an early end, and hand every packet to the output.
class ConversionRun {
public:
    struct Result {
        // Read to the end and finished (not stopped, cancelled or done early).
        bool complete = false;
        std::optional<EarlyEnd> earlyEnd;
    };
    // Called with the input position of each packet read, when it has one.
    using Reading = std::function<void(std::int64_t position)>;
    // Asked between packets: true ends the run there.
    using Stopping = std::function<bool()>;

    ConversionRun(const ConversionPlan& plan, ConversionOutput& output, std::shared_ptr<spdlog::logger> log);
    ~ConversionRun();

    ConversionRun(const ConversionRun&) = delete;
    ConversionRun& operator=(const ConversionRun&) = delete;

    // FFmpeg failures throw MediaException; the coders' threads have ended when it returns.
    Result run(const Stopping& stopping, const Reading& reading = {});

private:
    struct Route {
        std::unique_ptr<StreamCoder> coder;
        AVStream* in = nullptr;
        AVStream* out = nullptr;
    };

    void _openInput();
    void _setUpVideo();
    void _setUpAudio();
    bool _readAll(const Stopping& stopping, const Reading& reading);
    void _feed(AVPacket* packet);
    void _drain();
    std::optional<EarlyEnd> _checkEarlyEnd() const;

    const ConversionPlan& _plan;
    ConversionOutput& _output;
    std::shared_ptr<spdlog::logger> _log;
    ConversionInput _input;
    Route _video;
    Route _audio;
    // The end of the media read, microseconds on the input's clock.
    std::optional<std::int64_t> _reached;
};

}  // namespace welmo
