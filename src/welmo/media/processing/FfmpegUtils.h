#pragma once

#include <filesystem>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace welmo::ffmpeg {

// FFmpeg's text for an error code.
std::string errorText(int errnum);

// Sends FFmpeg's own warnings and errors to the "FFmpeg" logger instead of standard error.
// Idempotent and thread-safe.
void routeLogging();

// Throws MediaException "<what> "<file>": <FFmpeg's text>" when rc is negative; returns rc.
int check(int rc, const char* what, const std::filesystem::path& file);
[[noreturn]] void fail(const std::string& what, const std::filesystem::path& file, const std::string& reason);

struct InputCloser {
    void operator()(AVFormatContext* context) const noexcept { avformat_close_input(&context); }
};
using InputPtr = std::unique_ptr<AVFormatContext, InputCloser>;

// Frees the muxer context and closes its file, if open. Does not write the trailer.
struct OutputCloser {
    void operator()(AVFormatContext* context) const noexcept;
};
using OutputPtr = std::unique_ptr<AVFormatContext, OutputCloser>;

struct CodecContextFreer {
    void operator()(AVCodecContext* context) const noexcept { avcodec_free_context(&context); }
};
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFreer>;

struct FrameFreer {
    void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;

struct PacketFreer {
    void operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;

struct SwsFreer {
    void operator()(SwsContext* context) const noexcept { sws_freeContext(context); }
};
using SwsPtr = std::unique_ptr<SwsContext, SwsFreer>;

struct SwrFreer {
    void operator()(SwrContext* context) const noexcept { swr_free(&context); }
};
using SwrPtr = std::unique_ptr<SwrContext, SwrFreer>;

struct FifoFreer {
    void operator()(AVAudioFifo* fifo) const noexcept { av_audio_fifo_free(fifo); }
};
using FifoPtr = std::unique_ptr<AVAudioFifo, FifoFreer>;

FramePtr makeFrame();
PacketPtr makePacket();

// Opens and probes a file for reading; MediaException when FFmpeg cannot.
InputPtr openInput(const std::filesystem::path& file);

// Global index of the n-th stream of that kind, or -1 when there are fewer.
int findStream(const AVFormatContext* input, AVMediaType type, int n);
int countStreams(const AVFormatContext* input, AVMediaType type);

}  // namespace welmo::ffmpeg
