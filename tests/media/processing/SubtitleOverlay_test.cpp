#include "welmo/media/processing/SubtitleOverlay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ConversionFixtures.h"
#include "support/MediaFixtures.h"
#include "support/PictureSubtitles.h"
#include "welmo/media/processing/MediaException.h"
#include "welmo/media/processing/Transcoder.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;
using test::DvdPicture;

// Two pictures with a gap between them, the second in another place.
const std::vector<DvdPicture> PICTURES{{1.0, 1.9, 400, 440, 160, 40}, {2.5, 3.3, 400, 500, 160, 60}};
// Region luma on the bars' dark part, where the pictures are.
constexpr double SHOWN_LUMA = 100;
constexpr double ABSENT_LUMA = 40;

bool within(double time, const test::DecodedSubtitle& event) { return time >= event.start - 1e-6 && time < event.end - 1e-6; }

// Checks, frame by frame, that each picture's region is lit exactly while FFmpeg's decoder times it.
void expectPicturesOnTheirFrames(const fs::path& output, const fs::path& source, double scale) {
    auto events = test::decodedSubtitles(source);
    ASSERT_EQ(events.size(), PICTURES.size());
    for (std::size_t i = 0; i < PICTURES.size(); ++i) {
        const DvdPicture& picture = PICTURES[i];
        // The middle of the inner box, which the DVD decoder's guessed palette (no palette in the
        // stream) shows light.
        int x = static_cast<int>((picture.x + picture.width * 7 / 16) * scale);
        int y = static_cast<int>((picture.y + picture.height * 7 / 16) * scale);
        int width = static_cast<int>(picture.width / 8 * scale);
        int height = static_cast<int>(picture.height / 8 * scale);
        auto frames = test::regionLuma(output, x, y, width, height);
        ASSERT_GT(frames.size(), 90u);
        int shown = 0;
        for (const auto& frame : frames) {
            SCOPED_TRACE("picture " + std::to_string(i) + " frame at " + std::to_string(frame.time));
            if (within(frame.time, events[i])) {
                EXPECT_GT(frame.luma, SHOWN_LUMA);
                ++shown;
            } else {
                EXPECT_LT(frame.luma, ABSENT_LUMA);
            }
        }
        EXPECT_GT(shown, 15) << "picture " << i;
    }
}

class SubtitleOverlayTest : public ::testing::Test {
protected:
    void SetUp() override {
        clip = test::makeDvdSubtitleClip(dir.path(), PICTURES);
        ASSERT_FALSE(clip.empty());
    }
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
        expectPicturesOnTheirFrames(output, clip, c.scale);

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
    expectPicturesOnTheirFrames(dir / "burned.mp4", idx, 1.0);
}

}  // namespace
}  // namespace welmo
