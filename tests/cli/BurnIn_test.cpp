/*
 * Checks how the command-line program deals with picture subtitles, which have to be drawn into
 * the video, from a stream of the input or from a VobSub file. The fixture makes a clip whose
 * codecs the receiver takes as they are, so that a video transcode in the results can be put down
 * to the subtitles. The tests then cover the plan that probe prints, the pixels that transcode
 * writes and the requests that are refused.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/MediaFixtures.h"
#include "support/PictureSubtitles.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const std::string CLI = std::string(WELMO_BINARY_DIR) + "/src/welmo/welmo-cli";
// One picture in the middle of the clip, on the bars' dark part.
const test::DvdPicture PICTURE{1.0, 2.0, 400, 440, 160, 40};

class BurnInCommandTest : public ::testing::Test {
protected:
    // The order matters: the clip made first leaves its subtitles in the directory, and the VobSub
    // pair is written from that directory.
    void SetUp() override {
        fs::path clip = test::makeDvdSubtitleClip(dir.path(), {PICTURE}, 3.0);
        ASSERT_FALSE(clip.empty());
        fitting = test::withReceiverCodecs(clip, dir / "fitting.mkv");
        ASSERT_FALSE(fitting.empty());
        idx = test::writeVobSub(dir.path(), dir / "pictures.idx");
        ASSERT_FALSE(idx.empty());
        textClip = [] {
            test::ClipSpec recipe = test::matroskaClip("ac3");
            recipe.subtitleStreams = 1;
            return test::makeClip(recipe);
        }();
        ASSERT_FALSE(textClip.empty());
    }

    test::TempDir dir;
    fs::path fitting;
    fs::path idx;
    fs::path textClip;
};

TEST_F(BurnInCommandTest, ProbeShowsThatPictureSubtitlesForceTheVideoTranscode) {
    const struct {
        std::vector<std::string> extra;
        bool burnIn;
    } cases[] = {
        {{}, false},
        {{"--subtitle-stream", "0"}, true},
        {{"--subtitles", idx.string()}, true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{CLI, "probe", fitting.string()};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        // The last argument names the case; without extra options that is the clip itself.
        SCOPED_TRACE(argv.back());
        auto result = test::runCommand(argv, 60);
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        auto report = nlohmann::json::parse(result.out);
        EXPECT_EQ(report.at("burnInSubtitles"), c.burnIn);
        // The video fits the receiver: only drawing the subtitles makes it need a transcode.
        EXPECT_EQ(report.at("transcodeVideo"), c.burnIn);
        EXPECT_EQ(report.at("requireProcessing"), true);  // Matroska to MP4 in any case
    }
}

TEST_F(BurnInCommandTest, TranscodeDrawsTheChosenPictureSubtitles) {
    const struct {
        const char* name;
        std::vector<std::string> extra;
    } cases[] = {
        {"stream", {"--subtitle-stream", "0"}},
        {"vobsub", {"--subtitles", idx.string()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path output = dir / (std::string(c.name) + ".mp4");
        std::vector<std::string> argv{CLI, "transcode", fitting.string(), "-o", output.string()};
        argv.insert(argv.end(), c.extra.begin(), c.extra.end());
        auto result = test::runCommand(argv, 120);
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(test::decodeErrors(output), "");
        // The expected times are decoded from the input, so the check follows what the stream
        // holds and not the nominal times of PICTURE.
        auto events = test::decodedSubtitles(fitting);
        ASSERT_EQ(events.size(), 1u);
        // Samples the middle eighth of the picture in both directions, clear of its edges. With a
        // width of 160 the sample starts 70 in and is 20 wide.
        auto frames = test::regionLuma(output, PICTURE.x + PICTURE.width * 7 / 16, PICTURE.y + PICTURE.height * 7 / 16,
                                       PICTURE.width / 8, PICTURE.height / 8);
        // Keeps the loop below from passing on an output with few or no frames.
        ASSERT_GT(frames.size(), 60u);
        for (const auto& frame : frames) {
            // The interval is half open: a frame at the start time shows the picture, one at the
            // end time does not. The 1e-6 absorbs rounding in the timestamps.
            bool shown = frame.time >= events[0].start - 1e-6 && frame.time < events[0].end - 1e-6;
            EXPECT_EQ(frame.luma > 100, shown) << "frame at " << frame.time << ", luma " << frame.luma;
        }
    }
}

TEST_F(BurnInCommandTest, TextSubtitlesOrAMissingStreamAreRefused) {
    const struct {
        std::vector<std::string> argv;
        const char* message;
    } cases[] = {
        {{CLI, "transcode", textClip.string(), "-o", (dir / "text.mp4").string(), "--subtitle-stream", "0"},
         "they are text, not pictures"},
        {{CLI, "probe", fitting.string(), "--subtitle-stream", "1"}, "it has no subtitle stream 1"},
        {{CLI, "probe", fitting.string(), "--subtitle-stream", "0", "--subtitles", idx.string()}, "excludes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv[1] + " " + c.argv.back());
        auto result = test::runCommand(c.argv, 60);
        EXPECT_NE(result.exitStatus, 0);
        EXPECT_THAT(result.err, HasSubstr(c.message));
        // A refused transcode must not leave an output file behind.
        EXPECT_FALSE(fs::exists(dir / "text.mp4"));
    }
}

}  // namespace
}  // namespace welmo
