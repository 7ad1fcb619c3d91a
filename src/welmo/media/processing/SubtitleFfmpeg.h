#pragma once

// Small owners of FFmpeg objects for the subtitle code.

#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace welmo::subtitle_ffmpeg {

// FFmpeg's text for an error code.
std::string errorText(int errnum);

// Throws MediaException "<what>: <FFmpeg's text>" when rc is negative; returns rc.
int check(int rc, const std::string& what);

struct InputCloser {
    void operator()(AVFormatContext* context) const noexcept { avformat_close_input(&context); }
};
using InputContext = std::unique_ptr<AVFormatContext, InputCloser>;

// Closes the output file, if open, and frees the muxer context. Writes no trailer.
struct OutputCloser {
    void operator()(AVFormatContext* context) const noexcept;
};
using OutputContext = std::unique_ptr<AVFormatContext, OutputCloser>;

struct CodecContextFreer {
    void operator()(AVCodecContext* context) const noexcept { avcodec_free_context(&context); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFreer>;

class Packet {
public:
    Packet();
    AVPacket* get() const { return _packet.get(); }
    AVPacket* operator->() const { return _packet.get(); }

private:
    struct Freer {
        void operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }
    };
    std::unique_ptr<AVPacket, Freer> _packet;
};

// Unreferences a packet's data at the end of a loop iteration.
class PacketUnref {
public:
    explicit PacketUnref(AVPacket* packet) : _packet(packet) {}
    ~PacketUnref() { av_packet_unref(_packet); }
    PacketUnref(const PacketUnref&) = delete;
    PacketUnref& operator=(const PacketUnref&) = delete;

private:
    AVPacket* _packet;
};

// Frees a decoded subtitle's rectangles.
class SubtitleGuard {
public:
    explicit SubtitleGuard(AVSubtitle& subtitle) : _subtitle(subtitle) {}
    ~SubtitleGuard() { avsubtitle_free(&_subtitle); }
    SubtitleGuard(const SubtitleGuard&) = delete;
    SubtitleGuard& operator=(const SubtitleGuard&) = delete;

private:
    AVSubtitle& _subtitle;
};

// A decoder for the stream, opened, with the stream's time base as its packet time base.
CodecContext openDecoder(const AVStream* stream, const std::string& what);

}  // namespace welmo::subtitle_ffmpeg
