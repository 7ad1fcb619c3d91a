#include "welmo/media/processing/ToneMap.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "support/ConversionFixtures.h"
#include "support/MediaFixtures.h"
#include "welmo/media/processing/ConversionPlan.h"
#include "welmo/media/processing/FfmpegUtils.h"
#include "welmo/media/processing/MediaProbe.h"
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
    // Frame for frame, as the copy has them, for the comparison.
    auto result = test::runCommand({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", input.string(), "-fps_mode",
                                    "passthrough", "-vf", chain, "-c:v", "libx264", "-crf", "12", "-an",
                                    output.string()});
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

// Each block maps the same whether it is one of eight mapped together (where the processor has
// the vector instructions) or one of the blocks left at the row's end.
TEST(ToneMapTest, EveryBlockMapsAloneAsInARow) {
    const ToneMapper mapper(ToneMapping{HdrTransfer::Pq, 1000}, AVCOL_PRI_BT2020, AVCOL_SPC_BT2020_NCL,
                            AVCOL_RANGE_MPEG);
    auto frame = [](int width, int height, AVPixelFormat format) {
        ffmpeg::FramePtr picture = ffmpeg::makeFrame();
        picture->width = width;
        picture->height = height;
        picture->format = format;
        EXPECT_GE(av_frame_get_buffer(picture.get(), 0), 0);
        return picture;
    };
    auto at16 = [](AVFrame& f, int plane, int x, int y) -> std::uint16_t& {
        return reinterpret_cast<std::uint16_t*>(f.data[plane] + y * f.linesize[plane])[x];
    };
    constexpr int BLOCKS = 21;  // two groups of eight, and five more
    auto row = frame(2 * BLOCKS, 2, ToneMapper::INPUT_FORMAT);
    // Every level, from below black to above white, in some block; every other block with its
    // levels close together and its colour muted, as most blocks of a film are.
    for (int x = 0; x < BLOCKS; ++x) {
        const bool near = x % 2 == 1;
        for (int i = 0; i < 4; ++i) {
            at16(*row, 0, 2 * x + i % 2, i / 2) =
                static_cast<std::uint16_t>(near ? 40 + x * 45 + i * 2 : (x * 4 + i) * 1023 / (4 * BLOCKS - 1));
        }
        at16(*row, 1, x, 0) = static_cast<std::uint16_t>(near ? 490 + x * 2 : 1023 - x * 49);
        at16(*row, 2, x, 0) = static_cast<std::uint16_t>(near ? 530 - x * 2 : (x * 124) % 1024);
    }
    auto mappedRow = frame(2 * BLOCKS, 2, ToneMapper::OUTPUT_FORMAT);
    mapper.map(*row, *mappedRow);
    for (int x = 0; x < BLOCKS; ++x) {
        SCOPED_TRACE(x);
        auto block = frame(2, 2, ToneMapper::INPUT_FORMAT);
        for (int i = 0; i < 4; ++i) {
            at16(*block, 0, i % 2, i / 2) = at16(*row, 0, 2 * x + i % 2, i / 2);
        }
        at16(*block, 1, 0, 0) = at16(*row, 1, x, 0);
        at16(*block, 2, 0, 0) = at16(*row, 2, x, 0);
        auto mapped = frame(2, 2, ToneMapper::OUTPUT_FORMAT);
        mapper.map(*block, *mapped);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(mapped->data[0][(i / 2) * mapped->linesize[0] + i % 2],
                      mappedRow->data[0][(i / 2) * mappedRow->linesize[0] + 2 * x + i % 2]);
        }
        EXPECT_EQ(mapped->data[1][0], mappedRow->data[1][x]);
        EXPECT_EQ(mapped->data[2][0], mappedRow->data[2][x]);
    }
}

// A block across an edge between two levels maps each side as a block of that level alone does,
// in colour as in grey and at highlights past the peak: the luma of a block's pixels is not
// guessed from its mean alone.
TEST(ToneMapTest, EachSideOfAnEdgeInABlockMapsAsItsOwnLevel) {
    const ToneMapper mapper(ToneMapping{HdrTransfer::Pq, 1000}, AVCOL_PRI_BT2020, AVCOL_SPC_BT2020_NCL,
                            AVCOL_RANGE_MPEG);
    // The luma out of a 2x2 block with these 10-bit levels (top left, top right, bottom left,
    // bottom right) and chroma.
    auto mapped = [&mapper](std::array<std::uint16_t, 4> levels, std::uint16_t cb, std::uint16_t cr) {
        ffmpeg::FramePtr in = ffmpeg::makeFrame(), out = ffmpeg::makeFrame();
        for (auto [frame, format] : {std::pair{in.get(), ToneMapper::INPUT_FORMAT}, {out.get(), ToneMapper::OUTPUT_FORMAT}}) {
            frame->width = 2;
            frame->height = 2;
            frame->format = format;
            EXPECT_GE(av_frame_get_buffer(frame, 0), 0);
        }
        for (int i = 0; i < 4; ++i) {
            reinterpret_cast<std::uint16_t*>(in->data[0] + (i / 2) * in->linesize[0])[i % 2] = levels[i];
        }
        reinterpret_cast<std::uint16_t*>(in->data[1])[0] = cb;
        reinterpret_cast<std::uint16_t*>(in->data[2])[0] = cr;
        mapper.map(*in, *out);
        std::array<int, 4> luma{};
        for (int i = 0; i < 4; ++i) {
            luma[i] = out->data[0][(i / 2) * out->linesize[0] + i % 2];
        }
        return luma;
    };
    struct Case {
        const char* name;
        std::uint16_t dark, bright, cb, cr;
    };
    const Case cases[] = {
        {"grey, black to white", 64, 940, 512, 512},
        {"grey, mid-tones", 300, 500, 512, 512},
        {"slightly blue, to a highlight past the peak", 575, 867, 537, 537},
        {"warm, dark to a highlight", 210, 940, 562, 612},
        {"saturated blue", 64, 794, 896, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto edge = mapped({c.dark, c.bright, c.bright, c.dark}, c.cb, c.cr);
        const int dark = mapped({c.dark, c.dark, c.dark, c.dark}, c.cb, c.cr)[0];
        const int bright = mapped({c.bright, c.bright, c.bright, c.bright}, c.cb, c.cr)[0];
        EXPECT_NEAR(edge[0], dark, 1);
        EXPECT_NEAR(edge[3], dark, 1);
        EXPECT_NEAR(edge[1], bright, 1);
        EXPECT_NEAR(edge[2], bright, 1);
    }
}

std::uint32_t be32(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

void putBe32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
    }
}

// The box of this type among the boxes in [begin, end); npos when there is none.
std::size_t findBox(const std::string& bytes, std::size_t begin, std::size_t end, const std::string& type) {
    while (begin + 8 <= end) {
        const std::uint32_t size = be32(bytes, begin);
        if (bytes.compare(begin + 4, 4, type) == 0) {
            return begin;
        }
        if (size < 8) {
            break;
        }
        begin += size;
    }
    return std::string::npos;
}

// A copy of `mp4` (HEVC video alone, its index at the end) whose sample entry carries a Dolby
// Vision configuration record of this profile and base-layer compatibility, as Dolby Vision
// files have.
fs::path withDolbyVision(const fs::path& mp4, const fs::path& copy, int profile, int compatibility) {
    std::ifstream in(mp4, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::size_t> path;
    std::size_t box = findBox(bytes, 0, bytes.size(), "moov");
    for (const char* type : {"trak", "mdia", "minf", "stbl", "stsd", "hvc1"}) {
        EXPECT_NE(box, std::string::npos) << "no box to hold " << type;
        if (box == std::string::npos) {
            return {};
        }
        path.push_back(box);
        const std::size_t children = box + (std::string(type) == "hvc1" ? 16 : 8);  // stsd: version, count
        box = findBox(bytes, children, box + be32(bytes, box), type);
    }
    EXPECT_NE(box, std::string::npos) << "no hvc1 sample entry";
    if (box == std::string::npos) {
        return {};
    }
    path.push_back(box);
    const int fields = profile << 9 | 6 << 3 | 1 << 2 | 1;  // level 6, RPU and base layer present
    std::string record{'\0', '\0', '\0', '\x20', 'd', 'v', 'c', 'C', '\x01', '\x00'};
    record += static_cast<char>(fields >> 8);
    record += static_cast<char>(fields & 0xFF);
    record += static_cast<char>(compatibility << 4);
    record += std::string(19, '\0');
    bytes.insert(box + be32(bytes, box), record);
    for (std::size_t parent : path) {
        putBe32(bytes, parent, be32(bytes, parent) + static_cast<std::uint32_t>(record.size()));
    }
    test::writeFile(copy, bytes);
    return copy;
}

// Dolby Vision whose base layer is Dolby's own (profile 5) cannot be shown right: a warning
// says so. One with an HDR10 base layer (profile 8.1) is HDR10 to everything else.
TEST(ToneMapTest, DolbyVisionWithoutABaseLayerOfItsOwnIsAWarning) {
    ClipSpec recipe = hdrClip("smpte2084");
    recipe.container = "mp4";
    recipe.acodec = "";
    recipe.width = 320;
    recipe.height = 180;
    recipe.extraArgs.insert(recipe.extraArgs.end(), {"-tag:v", "hvc1"});
    const fs::path hdr10 = test::makeClip(recipe);
    ASSERT_FALSE(hdr10.empty());
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    sink->set_pattern("%l %v");
    auto logger = logging::getLogger("ConversionPlan");
    logger->sinks().push_back(sink);
    struct Case {
        int profile, compatibility;
        bool dolbyVisionOnly;
    };
    test::TempDir dir;
    for (const Case& c : {Case{5, 0, true}, Case{8, 1, false}}) {
        SCOPED_TRACE(c.profile);
        const fs::path file =
            withDolbyVision(hdr10, dir / ("dv" + std::to_string(c.profile) + ".mp4"), c.profile, c.compatibility);
        ASSERT_FALSE(file.empty());
        const MediaProbe probe = probeMedia(file);
        ASSERT_EQ(probe.video.size(), 1u);
        EXPECT_EQ(probe.video[0].dolbyVisionOnly, c.dolbyVisionOnly);
        EXPECT_EQ(probe.video[0].colorTransfer, "smpte2084");
        const std::size_t before = sink->last_formatted().size();
        const ConversionPlan plan = test::planFor(file, dir / "movie.mp4");
        EXPECT_TRUE(plan.video.toneMap);
        const auto lines = sink->last_formatted();
        if (c.dolbyVisionOnly) {
            ASSERT_EQ(lines.size(), before + 1);
            EXPECT_THAT(lines.back(), HasSubstr("warning"));
            EXPECT_THAT(lines.back(), HasSubstr(file.string()));
            EXPECT_THAT(lines.back(), HasSubstr("its colours cannot be kept"));
        } else {
            EXPECT_EQ(lines.size(), before);
        }
    }
    std::erase(logger->sinks(), sink);
}

}  // namespace
}  // namespace welmo
