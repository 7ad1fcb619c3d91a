#include "welmo/media/processing/SubtitleOverlay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <tuple>

#include "support/ConversionFixtures.h"
#include "support/Files.h"
#include "support/MediaFixtures.h"
#include "support/PictureSubtitles.h"
#include "welmo/media/processing/MediaException.h"
#include "welmo/media/processing/Transcoder.h"
#include "welmo/media/processing/segments/SegmentMaker.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;
using test::DvdPicture;

// Two pictures with a gap between them, the second in another place.
const std::vector<DvdPicture> PICTURES{{1.0, 1.9, 400, 440, 160, 40}, {2.5, 3.3, 400, 500, 160, 60}};
// Region luma on the bars' dark part, where the pictures are.
constexpr double SHOWN_LUMA = 100;
// A luma from 40 to 100 fits neither state, so it fails whether or not the frame should show the
// picture.
constexpr double ABSENT_LUMA = 40;

// The interval is half open: a frame on the end time no longer shows the picture. The 1e-6 absorbs
// rounding of the times, so with an end at 1.9 a frame at 1.8999995 already counts as past it.
bool within(double time, const test::DecodedSubtitle& event) { return time >= event.start - 1e-6 && time < event.end - 1e-6; }

// Checks, frame by frame, that each picture's region is lit exactly while FFmpeg's decoder times it
// (or while `events` say, on the output's clock).
void expectPicturesOnTheirFrames(const fs::path& output, std::vector<test::DecodedSubtitle> events, double scale) {
    ASSERT_EQ(events.size(), PICTURES.size());
    for (std::size_t i = 0; i < PICTURES.size(); ++i) {
        const DvdPicture& picture = PICTURES[i];
        // The middle of the inner box, which the DVD decoder's guessed palette (no palette in the
        // stream) shows light.
        int x = static_cast<int>((picture.x + picture.width * 7 / 16) * scale);
        int y = static_cast<int>((picture.y + picture.height * 7 / 16) * scale);
        int width = static_cast<int>(picture.width / 8 * scale);
        int height = static_cast<int>(picture.height / 8 * scale);
        SCOPED_TRACE("picture " + std::to_string(i));
        auto frames = test::regionLuma(output, x, y, width, height);
        ASSERT_GT(frames.size(), 90u);
        int shown = 0;
        for (const auto& frame : frames) {
            if (within(frame.time, events[i])) {
                EXPECT_GT(frame.luma, SHOWN_LUMA) << "frame at " << frame.time;
                ++shown;
            } else {
                EXPECT_LT(frame.luma, ABSENT_LUMA) << "frame at " << frame.time;
            }
        }
        EXPECT_GT(shown, 15) << "picture " << i;
    }
}

class SubtitleOverlayTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can use the clip without
    // checking it again.
    void SetUp() override {
        clip = test::makeDvdSubtitleClip(dir.path(), PICTURES);
        ASSERT_FALSE(clip.empty());
    }
    // GoogleTest builds a new fixture for each test, so names such as burned.mp4 can be used again
    // without meeting an older file.
    test::TempDir dir;
    fs::path clip;
};

TEST_F(SubtitleOverlayTest, BurnsPicturesIntoTheirFramesAndRegionLikeFfmpegsOverlay) {
    struct Case {
        Resolution max;
        double scale;
    };
    for (const Case& c : {Case{FULL_HD, 1.0}, Case{Resolution(360, 288), 0.5}}) {
        SCOPED_TRACE(c.max.toString());
        TranscodeParams params = test::receiverParams(clip, {}, ReceiverAudio::Aac);
        params.maxResolution = c.max;
        params.burnIn = BurnInSubtitles{clip, 0};
        fs::path output = dir / ("burned" + std::to_string(c.max.width()) + ".mp4");
        Transcoder transcoder(test::planFor(params, output), output);
        EXPECT_TRUE(transcoder.plan().transcodeVideo());
        EXPECT_TRUE(transcoder.plan().burnIn());
        ASSERT_TRUE(transcoder.run());
        expectPicturesOnTheirFrames(output, test::decodedSubtitles(clip), c.scale);

        auto ssim = test::ssimAgainstOverlay(output, clip, transcoder.plan().outputResolution().width(),
                                             transcoder.plan().outputResolution().height());
        ASSERT_GT(ssim.size(), 90u);
        for (std::size_t i = 0; i < ssim.size(); ++i) {
            EXPECT_GE(ssim[i], 0.98) << "frame " << i;
        }
    }
}

TEST_F(SubtitleOverlayTest, KeepsTheTimingOfTheTranscodeWithout) {
    TranscodeParams plain = test::receiverParams(clip, {}, ReceiverAudio::Aac);
    TranscodeParams burned = plain;
    burned.burnIn = BurnInSubtitles{clip, 0};
    ASSERT_TRUE(Transcoder(test::planFor(plain, "plain.mp4"), dir / "plain.mp4").run());
    ASSERT_TRUE(Transcoder(test::planFor(burned, "burned.mp4"), dir / "burned.mp4").run());
    auto streams = [](const fs::path& file) {
        auto probe = test::ffprobe(file);
        std::vector<std::string> timing;
        for (const auto& stream : probe["streams"]) {
            timing.push_back(stream.value("codec_type", "") + " " + stream.value("start_time", "") + " " +
                             stream.value("duration", ""));
        }
        return timing;
    };
    EXPECT_EQ(streams(dir / "burned.mp4"), streams(dir / "plain.mp4"));
}

TEST_F(SubtitleOverlayTest, BurnsAVobSubPairAddedAsAFile) {
    fs::path idx = test::writeVobSub(dir.path(), dir / "pictures.idx");
    ASSERT_FALSE(idx.empty());
    ASSERT_TRUE(fs::exists(dir / "pictures.sub"));
    TranscodeParams params = test::receiverParams(clip, {}, ReceiverAudio::Aac);
    params.burnIn = BurnInSubtitles{idx, 0};
    ASSERT_TRUE(Transcoder(test::planFor(params, "burned.mp4"), dir / "burned.mp4").run());
    expectPicturesOnTheirFrames(dir / "burned.mp4", test::decodedSubtitles(idx), 1.0);
}

// The segments of a whole conversion joined as a player joins them; `origin` is the input's time
// at its start (seconds).
fs::path segmentedCopy(const TranscodeParams& params, const fs::path& folder, double& origin) {
    auto job = planSegments(test::planFor(params, "movie.mp4"));
    EXPECT_TRUE(job);
    if (!job) return {};
    origin = static_cast<double>(job->plan.origin) / 1e6;
    SegmentMaker maker(*job, folder);
    fs::create_directories(folder);
    std::atomic<bool> stop{false};
    maker.run(0, [](std::size_t) { return true; }, stop);
    std::string joined = test::readFile(maker.initFile());
    for (std::size_t i = 0; i < job->plan.size(); ++i) {
        joined += test::readFile(maker.segmentFile(i));
    }
    const fs::path file = folder / "joined.mp4";
    test::writeFile(file, joined);
    return file;
}

// The picture subtitles of films: Blu-ray (PGS) in a `.sup` and inside Matroska, and DVB made
// from the DVD stream by FFmpeg's encoder, each burned in on its frames and as FFmpeg's overlay
// draws it, as a whole file and as segments.
TEST_F(SubtitleOverlayTest, BurnsPgsAndDvbPicturesLikeFfmpegsOverlayInBothFlows) {
    const fs::path sup = dir / "pictures.sup";
    test::writePgs(sup, PICTURES);
    const fs::path pgs = test::withSubtitleStream(clip, sup, dir / "pgs.mkv");
    ASSERT_FALSE(pgs.empty());
    const fs::path dvb = test::withDvbSubtitles(clip, dir / "dvb.mkv");
    ASSERT_FALSE(dvb.empty());
    auto subtitleCodec = [](const fs::path& file) {
        const auto probe = test::ffprobe(file);
        for (const auto& stream : probe["streams"]) {
            if (stream.value("codec_type", "") == "subtitle") return stream.value("codec_name", std::string());
        }
        return std::string();
    };
    ASSERT_EQ(subtitleCodec(pgs), "hdmv_pgs_subtitle");
    ASSERT_EQ(subtitleCodec(sup), "hdmv_pgs_subtitle");
    ASSERT_EQ(subtitleCodec(dvb), "dvb_subtitle");
    ASSERT_EQ(test::decodedSubtitles(sup).size(), PICTURES.size()) << "FFmpeg's decoder reads every picture";
    std::vector<test::DecodedSubtitle> pgsTimes;
    for (const DvdPicture& picture : PICTURES) {
        pgsTimes.push_back({picture.start, picture.end});
    }
    struct Case {
        const char* name;
        fs::path video;       // the file whose video is converted
        fs::path subtitles;   // where the stream to burn in is
        fs::path reference;   // the video with that stream, for FFmpeg's overlay
        std::vector<test::DecodedSubtitle> times;
    };
    // DVB carries a time-out in whole seconds; its pictures go with the packet that clears them,
    // at the DVD stream's times.
    const Case cases[] = {
        {"PGS in Matroska", pgs, pgs, pgs, pgsTimes},
        {"PGS in a .sup file", clip, sup, pgs, pgsTimes},
        {"DVB", dvb, dvb, dvb, test::decodedSubtitles(clip)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TranscodeParams params = test::receiverParams(c.video, {}, ReceiverAudio::Aac);
        params.burnIn = BurnInSubtitles{c.subtitles, 0};
        const fs::path whole = dir / (std::string(c.name) + ".mp4");
        ASSERT_TRUE(Transcoder(test::planFor(params, whole), whole).run());
        double origin = 0;
        const fs::path segmented = segmentedCopy(params, dir / (std::string(c.name) + " segments"), origin);
        ASSERT_FALSE(segmented.empty());
        for (const auto& [flow, output, shift] :
             {std::tuple{"whole", whole, 0.0}, std::tuple{"segmented", segmented, origin}}) {
            SCOPED_TRACE(flow);
            std::vector<test::DecodedSubtitle> times = c.times;
            for (auto& event : times) {
                event.start -= shift;
                event.end -= shift;
            }
            expectPicturesOnTheirFrames(output, times, 1.0);
            auto ssim = test::ssimAgainstOverlay(output, c.reference, 720, 576);
            ASSERT_GT(ssim.size(), 90u);
            for (std::size_t i = 0; i < ssim.size(); ++i) {
                EXPECT_GE(ssim[i], 0.98) << "frame " << i;
            }
        }
    }
}

}  // namespace
}  // namespace welmo
