/*
 * Runs welmo-cli subtitles, which turns a stream of a video or a separate subtitle file into
 * WebVTT, and checks the written file, the exit status and the exact error text. runCli() puts the
 * binary's path in front of the arguments, and clipWithTwoStreams() supplies the video. The tests
 * go from good input through mistakes to a full disk, where an earlier output must survive.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "media/processing/subtitles/SubtitleVttCheck.h"
#include "support/MediaFixtures.h"
#include "support/SmallDisk.h"
#include "support/TestPaths.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;
using test::subtitleData;

test::CommandResult runCli(std::vector<std::string> args) {
    args.insert(args.begin(), (test::binaryDir() / "src/welmo/welmo-cli").string());
    return test::runCommand(args, 60);
}

fs::path clipWithTwoStreams() {
    test::ClipSpec recipe = test::subtitleClip();
    recipe.subtitleStreams = 2;
    // The order sets the stream numbers the tests rely on: stream 0 is bom.srt, stream 1 is
    // subrip.srt.
    recipe.subtitleFiles = {subtitleData("bom.srt"), subtitleData("subrip.srt")};
    return test::makeClip(recipe);
}

TEST(SubtitlesCommandTest, WritesWebVttFromAStreamOrAFile) {
    const fs::path clip = clipWithTwoStreams();
    ASSERT_FALSE(clip.empty());
    const test::TempDir dir;
    struct Case {
        // An option and its value; the option also decides whether the clip is passed.
        std::vector<std::string> source;
        std::string firstCue;
        std::size_t cues;
    };
    // The windows1252.srt row expects UTF-8 bytes, such as C3 A9 for an accented e and E2 82 AC
    // for the euro sign, so the text must have been converted on the way.
    const std::vector<Case> cases = {
        {{"--stream", "1"}, "Hello, world", 3},
        {{"--stream", "0"}, "With a BOM", 1},
        {{"--file", subtitleData("windows1252.srt").string()}, "Caf\xC3\xA9 cr\xC3\xA8me \xE2\x82\xAC 5", 1},
    };
    for (const Case& c : cases) {
        const fs::path out = dir / "out.vtt";  // replaced each time
        // A subtitle file needs no video.
        std::vector<std::string> args = {"subtitles"};
        if (c.source[0] == "--stream") {
            args.push_back(clip.string());
        }
        args.insert(args.end(), c.source.begin(), c.source.end());
        args.insert(args.end(), {"-o", out.string()});
        const test::CommandResult result = runCli(args);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.err, "");
        const auto cues = test::readValidVtt(out);
        // Must stop on a wrong count, as the next line reads cues[0].
        ASSERT_EQ(cues.size(), c.cues) << c.source[1];
        EXPECT_EQ(cues[0].text, c.firstCue);
    }
}

TEST(SubtitlesCommandTest, ReportsErrorsAndUsageMistakes) {
    const fs::path clip = clipWithTwoStreams();
    ASSERT_FALSE(clip.empty());
    const test::TempDir dir;
    const std::string out = (dir / "out.vtt").string();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;  // the one line on standard error, for errors
    };
    // Stream 2 is one past the end of a clip with two. The rows with status 2 have, in turn, no
    // source, two sources, a negative stream, no output and a stream without a video.
    const std::vector<Case> cases = {
        {{"subtitles", clip.string(), "--file", subtitleData("prose.txt").string(), "-o", out}, 1,
         "welmo-cli subtitles: Could not detect subtitle format or content malformed!\n"},
        {{"subtitles", clip.string(), "--stream", "2", "-o", out}, 1,
         "welmo-cli subtitles: Cannot use \"" + clip.string() + "\": it has no subtitle stream 2 (subtitle streams: 2)\n"},
        {{"subtitles", clip.string(), "-o", out}, 2, ""},
        {{"subtitles", clip.string(), "--stream", "0", "--file", subtitleData("bom.srt").string(), "-o", out}, 2, ""},
        {{"subtitles", clip.string(), "--stream", "-1", "-o", out}, 2, ""},
        {{"subtitles", clip.string(), "--stream", "0"}, 2, ""},
        {{"subtitles", "--stream", "0", "-o", out}, 2, ""},
    };
    for (const Case& c : cases) {
        const test::CommandResult result = runCli(c.args);
        EXPECT_EQ(result.exitStatus, c.status) << c.args[1] << " " << c.args[2] << " " << result.err;
        if (!c.message.empty()) {
            EXPECT_EQ(result.err, c.message);
        }
        // No failure may leave an output. The path is shared, so a file left by one row would fail
        // the later ones too.
        EXPECT_FALSE(fs::exists(out)) << c.args[1] << " " << c.args[2];
    }
}

// An earlier good file on a disk that is full: it stays as it was, and the message names the cause.
TEST(SubtitlesCommandTest, AFullDiskKeepsTheEarlierOutput) {
    const fs::path clip = clipWithTwoStreams();
    ASSERT_FALSE(clip.empty());
    const test::SmallDisk disk;
    ASSERT_EQ(disk.error(), "");
    const fs::path out = disk / "s.vtt";
    // Written while there is still room; this is the earlier output that must be kept.
    const test::CommandResult first = runCli({"subtitles", clip.string(), "--stream", "0", "-o", out.string()});
    ASSERT_EQ(first.exitStatus, 0) << first.err;
    const std::string previous = test::readText(out);
    ASSERT_TRUE(disk.fill());

    // Larger than the page the earlier file frees when it is cut to nothing.
    const test::TempDir dir;
    std::string many;
    for (int i = 0; i < 200; ++i) {
        char cue[96];
        // For i = 75 this gives cue 76 from 00:01:15,000 to 00:01:15,500. The longest cue takes 50
        // bytes, well within the buffer, and all 200 add up to 9,784 bytes.
        std::snprintf(cue, sizeof cue, "%d\n00:%02d:%02d,000 --> 00:%02d:%02d,500\nCue number %d\n\n", i + 1, i / 60,
                      i % 60, i / 60, i % 60, i + 1);
        many += cue;
    }
    test::writeFile(dir / "many.srt", many);
    const test::CommandResult result =
        runCli({"subtitles", "--file", (dir / "many.srt").string(), "-o", out.string()});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "welmo-cli subtitles: Cannot write \"" + out.string() + "\": No space left on device\n");
    // Fails if the command cuts the old file before it knows that the new one fits.
    EXPECT_EQ(test::readText(out), previous);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(disk.path())) {
        names.push_back(entry.path().filename().string());
    }
    // Nothing else may remain on the disk, such as a temporary file from the failed write.
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("s.vtt", "filler"));
}

}  // namespace
}  // namespace welmo
