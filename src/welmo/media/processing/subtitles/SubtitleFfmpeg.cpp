/*
 * Wraps FFmpeg's error codes and decoder setup so that failures surface as exceptions, with the
 * context already held by an owning pointer when a later step throws.
 */
#include "welmo/media/processing/subtitles/SubtitleFfmpeg.h"

#include <new>

#include "welmo/media/processing/MediaException.h"

namespace welmo::subtitle_ffmpeg {

int check(int rc, const std::string& what) {
    if (rc < 0) {
        throw MediaException(what + ": " + ffmpeg::errorText(rc));
    }
    return rc;
}

ffmpeg::CodecContextPtr openDecoder(const AVStream* stream, const std::string& what) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr) {
        throw MediaException(what + ": no decoder for " + avcodec_get_name(stream->codecpar->codec_id));
    }
    ffmpeg::CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) {
        throw std::bad_alloc();
    }
    check(avcodec_parameters_to_context(context.get(), stream->codecpar), what);
    // Set before opening: FFmpeg uses it to turn a packet's duration into the subtitle's display
    // time in milliseconds.
    context->pkt_timebase = stream->time_base;
    check(avcodec_open2(context.get(), codec, nullptr), what);
    return context;
}

}  // namespace welmo::subtitle_ffmpeg
