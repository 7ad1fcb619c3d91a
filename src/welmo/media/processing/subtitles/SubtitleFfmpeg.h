#pragma once

// FFmpeg helpers of the subtitle code, beside the shared ones in FfmpegUtils.h.

#include <string>

#include "welmo/media/processing/FfmpegUtils.h"

namespace welmo::subtitle_ffmpeg {

// Throws MediaException "<what>: <FFmpeg's text>" when rc is negative; returns rc. For input that
// is not a file (subtitle text read from memory).
int check(int rc, const std::string& what);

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
ffmpeg::CodecContextPtr openDecoder(const AVStream* stream, const std::string& what);

}  // namespace welmo::subtitle_ffmpeg
