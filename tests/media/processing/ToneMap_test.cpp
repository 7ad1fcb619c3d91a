#include "welmo/media/processing/ToneMap.h"

#include <atomic>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "support/ConversionFixtures.h"
#include "support/MediaFixtures.h"
#include "welmo/media/processing/ConversionPlan.h"
#include "welmo/media/processing/Transcoder.h"
#include "welmo/media/processing/segments/SegmentMaker.h"
#include "welmo/utils/Logging.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;
using test::ClipSpec;
using ::testing::HasSubstr;

// The test pattern's BT.709 light (white at 100 cd/m²) carried in `transfer` and BT.2020, 10-bit
// HEVC: HDR video as masters of SDR-range pictures hold it.
ClipSpec hdrClip(const std::string& transfer) {
    ClipSpec recipe;
    recipe.container = "mkv";
    recipe.vcodec = "libx265";
    recipe.width = 1280;
    recipe.height = 720;
    recipe.duration = 0.6;
    recipe.videoFilter =
        "format=yuv444p,setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709:range=tv,"
        "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt2020:t=" +
        transfer + ":m=bt2020nc:r=tv:npl=100,format=yuv420p10le";
    recipe.extraArgs = {"-color_primaries", "bt2020", "-color_trc", transfer, "-colorspace", "bt2020nc"};
    return recipe;
}

// The receiver's size for these tests: smaller than the clips, so the pictures are scaled first.
const Resolution SMALL{640, 360};

// FFmpeg's own HDR to SDR conversion of `input` at SMALL: zscale to linear light and BT.709
// primaries, Hable's curve without desaturation, BT.709 out.
fs::path ffmpegReference(const fs::path& input, const fs::path& output) {
    const std::string chain =
        "zscale=w=" + std::to_string(SMALL.width()) + ":h=" + std::to_string(SMALL.height()) +
        ":f=bicubic:t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
        "zscale=t=bt709:m=bt709:r=tv,format=yuv420p";
    auto result = test::runCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", input.string(), "-vf", chain,
                                    "-c:v", "libx264", "-crf", "12", "-an", output.string()});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    return output;
}

// SSIM of the two videos' pictures, frame by frame from each one's first.
double ssim(const fs::path& a, const fs::path& b) {
    auto result = test::runCommand({"ffmpeg", "-nostdin", "-hide_banner", "-i", a.string(), "-i", b.string(),
                                    "-lavfi", "[0:v]setpts=PTS-STARTPTS[a];[1:v]setpts=PTS-STARTPTS[b];[a][b]ssim",
                                    "-f", "null", "-"});
    auto at = result.err.rfind("All:");
    return at == std::string::npos ? 0.0 : std::stod(result.err.substr(at + 4));
}

// The mean over frames of signalstats' mean saturation.
double meanSaturation(const fs::path& video) {
    auto result = test::runCommand({"ffmpeg", "-nostdin", "-v", "error", "-i", video.string(), "-vf",
                                    "signalstats,metadata=print:key=lavfi.signalstats.SATAVG:file=-", "-f", "null",
                                    "-"});
    std::istringstream lines(result.out);
    double sum = 0;
    int frames = 0;
    for (std::string line; std::getline(lines, line);) {
        if (auto equals = line.find("SATAVG="); equals != std::string::npos) {
            sum += std::stod(line.substr(equals + 7));
            ++frames;
        }
    }
    return frames > 0 ? sum / frames : 0.0;
}

void expectSdrBt709(const fs::path& video) {
    auto streams = test::streamsOfType(test::ffprobe(video), "video");
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].value("codec_name", ""), "h264");
    EXPECT_EQ(streams[0].value("pix_fmt", ""), "yuv420p");
    EXPECT_EQ(streams[0].value("color_range", ""), "tv");
    EXPECT_EQ(streams[0].value("color_primaries", ""), "bt709");
    EXPECT_EQ(streams[0].value("color_transfer", ""), "bt709");
    EXPECT_EQ(streams[0].value("color_space", ""), "bt709");
}

void expectLikeReference(const fs::path& output, const fs::path& reference) {
    EXPECT_GE(ssim(output, reference), 0.95);
    EXPECT_GE(meanSaturation(output), 0.8 * meanSaturation(reference));
}

TranscodeParams smallReceiver(const fs::path& input) {
    TranscodeParams params = test::receiverParams(input);
    params.maxResolution = SMALL;
    return params;
}

struct HdrCase {
    const char* transfer;
    HdrTransfer expected;
};

// Both HDR transfers come out as SDR BT.709 close to FFmpeg's own tone mapping, in colour as in
// light: not the grey, flat picture that rounding the samples to 8 bits gives.
TEST(ToneMapTest, HdrIsMappedToSdrLikeFfmpegsOwnConversion) {
    const HdrCase cases[] = {{"smpte2084", HdrTransfer::Pq}, {"arib-std-b67", HdrTransfer::Hlg}};
    for (const HdrCase& c : cases) {
        SCOPED_TRACE(c.transfer);
        const fs::path input = test::makeClip(hdrClip(c.transfer));
        ASSERT_FALSE(input.empty());
        test::TempDir dir;
        const ConversionPlan plan = test::planFor(smallReceiver(input), dir / "movie.mp4");
        ASSERT_TRUE(plan.video.toneMap);
        EXPECT_EQ(plan.video.toneMap->from, c.expected);
        EXPECT_EQ(plan.video.toneMap->peakNits, ToneMapper::DEFAULT_PEAK_NITS);
        Transcoder transcoder(plan, dir / "movie.mp4");
        ASSERT_TRUE(transcoder.run());
        expectSdrBt709(dir / "movie.mp4");
        expectLikeReference(dir / "movie.mp4", ffmpegReference(input, dir / "reference.mp4"));
    }
}

// The segments are made by the same coder: tone-mapped as the whole file is.
TEST(ToneMapTest, SegmentsAreMappedToo) {
    const fs::path input = test::makeClip(hdrClip("smpte2084"));
    ASSERT_FALSE(input.empty());
    test::TempDir dir;
    auto job = planSegments(test::planFor(smallReceiver(input), "movie.mp4"));
    ASSERT_TRUE(job);
    SegmentMaker maker(*job, dir / "segments");
    fs::create_directories(maker.folder());
    std::atomic<bool> stop{false};
    maker.run(0, [](std::size_t) { return true; }, stop);
    std::ofstream joined(dir / "joined.mp4", std::ios::binary);
    for (std::size_t i = 0; i <= job->plan.size(); ++i) {
        std::ifstream part(i == 0 ? maker.initFile() : maker.segmentFile(i - 1), std::ios::binary);
        joined << part.rdbuf();
    }
    joined.close();
    expectSdrBt709(dir / "joined.mp4");
    expectLikeReference(dir / "joined.mp4", ffmpegReference(input, dir / "reference.mp4"));
}

// Only PQ and HLG are mapped, and HDR is converted even where the codec and size would let it
// be copied; SDR video keeps its plan (and so its output) as it was.
TEST(ToneMapTest, PlanMapsPqAndHlgOnly) {
    struct Case {
        const char* name;
        ClipSpec recipe;
        bool encode;
        std::optional<ToneMapping> toneMap;
    };
    ClipSpec untagged;
    untagged.acodec = "ac3";
    ClipSpec sdr10 = untagged;
    sdr10.vcodec = "libx265";
    sdr10.pixelFormat = "yuv420p10le";
    sdr10.extraArgs = {"-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709"};
    ClipSpec pqH264 = untagged;
    pqH264.pixelFormat = "yuv420p10le";
    pqH264.extraArgs = {"-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc"};
    ClipSpec hlg = sdr10;
    hlg.extraArgs = {"-color_primaries", "bt2020", "-color_trc", "arib-std-b67", "-colorspace", "bt2020nc"};
    const Case cases[] = {
        {"untagged h264, copied", untagged, false, std::nullopt},
        {"bt709 10-bit hevc", sdr10, true, std::nullopt},
        {"pq h264 that would be copied", pqH264, true, ToneMapping{HdrTransfer::Pq, 1000}},
        {"hlg hevc", hlg, true, ToneMapping{HdrTransfer::Hlg, 1000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path input = test::makeClip(c.recipe);
        ASSERT_FALSE(input.empty());
        const ConversionPlan plan = test::planFor(input, "movie.mp4");
        EXPECT_EQ(plan.video.encode, c.encode);
        EXPECT_EQ(plan.video.toneMap, c.toneMap);
    }
}

}  // namespace
}  // namespace welmo
