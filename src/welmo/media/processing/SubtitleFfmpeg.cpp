/*
 * Turns negative FFmpeg return codes into MediaException and gives FFmpeg objects an owner that
 * releases them, so that openDecoder() can throw midway and still free a half-built context.
 */
#include "welmo/media/processing/SubtitleFfmpeg.h"

extern "C" {
#include <libavutil/error.h>
}

#include <new>

#include "welmo/media/processing/MediaException.h"

namespace welmo::subtitle_ffmpeg {

std::string errorText(int errnum) {
    char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(errnum, buffer, sizeof buffer);
    return buffer;
}

int check(int rc, const std::string& what) {
    if (rc < 0) {
        throw MediaException(what + ": " + errorText(rc));
    }
    return rc;
}

void OutputCloser::operator()(AVFormatContext* context) const noexcept {
    if (context == nullptr) {
        return;
    }
    // AVFMT_NOFILE muxers do their own I/O and leave pb unused, so it is closed just for the
    // others; avio_closep() accepts a null pb.
    if (context->oformat != nullptr && (context->oformat->flags & AVFMT_NOFILE) == 0) {
        avio_closep(&context->pb);
    }
    avformat_free_context(context);
}

Packet::Packet() : _packet(av_packet_alloc()) {
    if (!_packet) {
        throw std::bad_alloc();
    }
}

CodecContext openDecoder(const AVStream* stream, const std::string& what) {
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    if (codec == nullptr) {
        throw MediaException(what + ": no decoder for " + avcodec_get_name(stream->codecpar->codec_id));
    }
    CodecContext context(avcodec_alloc_context3(codec));
    if (!context) {
        throw std::bad_alloc();
    }
    check(avcodec_parameters_to_context(context.get(), stream->codecpar), what);
    // Set before opening, so that the decoder can convert packet time stamps into AVSubtitle::pts,
    // which is in microseconds.
    context->pkt_timebase = stream->time_base;
    check(avcodec_open2(context.get(), codec, nullptr), what);
    return context;
}

}  // namespace welmo::subtitle_ffmpeg
