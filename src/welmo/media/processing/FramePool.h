#pragma once

#include <array>
#include <memory>

#include "welmo/media/processing/FfmpegUtils.h"

namespace welmo {

// Picture buffers for frames of one size and format, used again once every reference to them has
// gone: a new buffer for each frame of a film costs the system a fresh mapping and its page faults.
class FramePool {
public:
    FramePool() = default;
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // Gives `frame` (its width, height and format set, no buffers) planes from the pool. Throws
    // MediaException naming `file` when FFmpeg cannot.
    void allocate(AVFrame* frame, const std::filesystem::path& file);

private:
    struct PoolFreer {
        void operator()(AVBufferPool* pool) const noexcept { av_buffer_pool_uninit(&pool); }
    };
    using PoolPtr = std::unique_ptr<AVBufferPool, PoolFreer>;

    void _setUp(const AVFrame* frame, const std::filesystem::path& file);

    int _width = 0;
    int _height = 0;
    int _format = -1;
    std::array<int, 4> _linesizes{};
    std::array<std::size_t, 4> _sizes{};
    std::array<PoolPtr, 4> _pools;
};

}  // namespace welmo
