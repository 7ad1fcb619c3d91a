// The tone mapper's cost per 1080p frame, and building its table (bench/tonemap/run.sh times the
// whole job).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "welmo/media/processing/FfmpegUtils.h"
#include "welmo/media/processing/ToneMap.h"

namespace {

using welmo::ToneMapper;
using welmo::ToneMapping;

// The pixels are left unset, so a caller that reads them must fill them first; a failed allocation
// aborts the run, so the result needs no check.
welmo::ffmpeg::FramePtr frame(AVPixelFormat format) {
    welmo::ffmpeg::FramePtr picture = welmo::ffmpeg::makeFrame();
    picture->width = 1920;
    picture->height = 1080;
    picture->format = format;
    // Size and format must be set before this call, which derives the plane layout from them;
    // alignment 0 lets FFmpeg choose the row padding.
    if (av_frame_get_buffer(picture.get(), 0) < 0) {
        std::abort();
    }
    return picture;
}

// Limited-range 10-bit 4:2:0 like a video picture: smooth ramps over the whole range of each
// component (luma across, chroma down and across) with a little noise.
welmo::ffmpeg::FramePtr hdrPicture() {
    welmo::ffmpeg::FramePtr picture = frame(ToneMapper::INPUT_FORMAT);
    // The fixed seed gives each run the same noise, so timings compare like with like.
    std::mt19937 random(1);
    std::normal_distribution<double> noise(0, 4.7);
    for (int plane = 0; plane < 3; ++plane) {
        const int rows = plane == 0 ? picture->height : picture->height / 2;
        const int columns = plane == 0 ? picture->width : picture->width / 2;
        for (int y = 0; y < rows; ++y) {
            // linesize counts bytes and may include padding, so the offset is added before the
            // cast to 16-bit samples.
            auto* row = reinterpret_cast<std::uint16_t*>(picture->data[plane] + y * picture->linesize[plane]);
            for (int x = 0; x < columns; ++x) {
                const double ramp = plane == 0 ? double(x) / columns : plane == 1 ? double(y) / rows : double(x) / columns;
                // Halfway along a ramp, luma is 64 + 438 = 502 and chroma 64 + 448 = 512, before
                // noise.
                const double level = (plane == 0 ? 64 + 876 * ramp : 64 + 896 * ramp) + noise(random);
                row[x] = static_cast<std::uint16_t>(std::clamp(std::lround(level), 0L, 1023L));
            }
        }
    }
    return picture;
}

// The mapper and both pictures are made before the loop, so only map() is timed.
void BM_Map1080p(benchmark::State& state) {
    const ToneMapper mapper(ToneMapping{welmo::HdrTransfer::Pq, 1000}, AVCOL_PRI_BT2020, AVCOL_SPC_BT2020_NCL,
                            AVCOL_RANGE_MPEG);
    auto in = hdrPicture();
    auto out = frame(ToneMapper::OUTPUT_FORMAT);
    for (auto _ : state) {
        mapper.map(*in, *out);
        benchmark::DoNotOptimize(out->data[0][0]);
    }
    // Items are pixels: 1920 * 1080 = 2073600 per iteration.
    state.SetItemsProcessed(state.iterations() * in->width * in->height);
}
BENCHMARK(BM_Map1080p)->Unit(benchmark::kMillisecond);

// Each iteration times the mapper's destruction as well as its construction.
void BM_BuildTable(benchmark::State& state) {
    for (auto _ : state) {
        ToneMapper mapper(ToneMapping{welmo::HdrTransfer::Pq, 1000}, AVCOL_PRI_BT2020, AVCOL_SPC_BT2020_NCL,
                          AVCOL_RANGE_MPEG);
        benchmark::DoNotOptimize(&mapper);
    }
}
BENCHMARK(BM_BuildTable)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
