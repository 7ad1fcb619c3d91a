/*
 * Hands out aligned picture planes from one buffer pool per plane. allocate() compares the frame
 * with the size and format of the last set-up and calls _setUp() only when they differ; after that
 * a frame costs no more than a buffer reference per plane. The frame owns those references, and
 * dropping the last one returns the buffer to its pool.
 */
#include "welmo/media/processing/FramePool.h"

extern "C" {
#include <libavutil/imgutils.h>
}

namespace welmo {

namespace {
// As av_frame_get_buffer aligns: what the SIMD code of the encoders reads at once.
constexpr int ALIGN = 64;
}  // namespace

void FramePool::_setUp(const AVFrame* frame, const std::filesystem::path& file) {
    const auto format = static_cast<AVPixelFormat>(frame->format);
    int linesizes[4] = {};
    ffmpeg::check(av_image_fill_linesizes(linesizes, format, FFALIGN(frame->width, ALIGN)), "Cannot scale the video of",
                  file);
    std::ptrdiff_t strides[4] = {};
    std::size_t sizes[4] = {};
    for (int i = 0; i < 4; ++i) {
        // Aligned again because subsampled planes lose the alignment of the width: 1080 pixels of
        // 8-bit 4:2:0 become 1088, whose chroma lines of 544 bytes grow to 576.
        linesizes[i] = FFALIGN(linesizes[i], ALIGN);
        strides[i] = linesizes[i];
    }
    ffmpeg::check(av_image_fill_plane_sizes(sizes, format, frame->height, strides), "Cannot scale the video of", file);
    for (int i = 0; i < 4; ++i) {
        _linesizes[i] = linesizes[i];
        // Room for the encoders' reads past the last line.
        _sizes[i] = sizes[i] > 0 ? sizes[i] + 16 + ALIGN - 1 : 0;
        // Replacing a pool does not pull buffers from frames still in use: FFmpeg frees the old
        // pool once its last buffer is back.
        _pools[i].reset(_sizes[i] > 0 ? av_buffer_pool_init(_sizes[i], nullptr) : nullptr);
        if (_sizes[i] > 0 && !_pools[i]) {
            throw std::bad_alloc();
        }
    }
    _width = frame->width;
    _height = frame->height;
    _format = frame->format;
}

void FramePool::allocate(AVFrame* frame, const std::filesystem::path& file) {
    if (frame->width != _width || frame->height != _height || frame->format != _format) {
        _setUp(frame, file);
    }
    for (int i = 0; i < 4 && _pools[i]; ++i) {
        frame->buf[i] = av_buffer_pool_get(_pools[i].get());
        if (frame->buf[i] == nullptr) {
            throw std::bad_alloc();
        }
        // Rounding the start up skips at most 63 bytes, which the ALIGN - 1 in the buffer's size
        // pays for.
        frame->data[i] = reinterpret_cast<std::uint8_t*>(FFALIGN(reinterpret_cast<std::uintptr_t>(frame->buf[i]->data), ALIGN));
        frame->linesize[i] = _linesizes[i];
    }
    frame->extended_data = frame->data;
}

}  // namespace welmo
