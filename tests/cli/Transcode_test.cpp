/*
 * Runs welmo-cli transcode on generated clips and inspects the copy with ffprobe and a full
 * decode, along with the messages and exit status. Clips from clip() differ in container and audio
 * codec, which decides whether there is work to do at all. The other tests cover a damaged input,
 * refused command lines and an interrupt, and look at what is left on disk afterwards.
 */
#include <signal.h>

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/MediaFixtures.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;
using test::ClipSpec;
using ::testing::HasSubstr;

const std::string CLI = std::string(WELMO_BINARY_DIR) + "/src/welmo/welmo-cli";

ClipSpec clip(std::string container, std::string acodec, int tracks = 1) {
    ClipSpec recipe;
    recipe.container = std::move(container);
    recipe.acodec = std::move(acodec);
    recipe.audioTracks = tracks;
    // Names two languages even though one track is the default; the tests with two tracks tell
    // them apart by these tags.
    recipe.audioLangs = {"eng", "spa"};
    recipe.duration = 0.5;
    return recipe;
}

TEST(TranscodeTest, WritesTheCopyWithTheChosenAudio) {
    auto input = test::makeClip(clip("mkv", "aac", 2));
    test::TempDir dir;
    // Arguments, the file they should produce, and the language of the audio kept. In the last row
    // the name has no extension, so --container supplies it: "named" becomes "named.mkv".
    const std::tuple<std::vector<std::string>, fs::path, const char*> cases[] = {
        {{"-o", (dir / "out.mp4").string()}, dir / "out.mp4", "eng"},
        {{"--audio", "1", "-o", (dir / "second.mp4").string()}, dir / "second.mp4", "spa"},
        {{"--container", "mkv", "-o", (dir / "named").string()}, dir / "named.mkv", "eng"},
    };
    for (const auto& [args, output, language] : cases) {
        SCOPED_TRACE(output.string());
        std::vector<std::string> argv{CLI, "transcode", input.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto result = test::runCommand(argv, 120);
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.err, "");  // no terminal: no progress bar
        EXPECT_THAT(result.out, HasSubstr(output.string()));
        EXPECT_EQ(test::decodeErrors(output), "");
        auto probe = test::ffprobe(output);
        auto audios = test::streamsOfType(probe, "audio");
        // The input has two audio tracks, and the copy must hold just the chosen one.
        ASSERT_EQ(audios.size(), 1u);
        EXPECT_EQ(audios[0]["codec_name"], "ac3");
        EXPECT_EQ(audios[0]["tags"]["language"], language);
        EXPECT_EQ(test::streamsOfType(probe, "video").at(0)["codec_name"], "h264");
    }
}

TEST(TranscodeTest, AnInputCutShortIsWrittenWithAWarning) {
    ClipSpec recipe = clip("mkv", "aac");
    recipe.duration = 10;
    auto whole = test::makeClip(recipe);
    test::TempDir dir;
    // Half of the bytes is not exactly half of the playing time, so the warning below may name a
    // position from 2 to 7 seconds rather than 5.
    test::writeFirstHalf(whole, dir / "half.mkv");
    auto result = test::runCommand({CLI, "transcode", (dir / "half.mkv").string(), "-o", (dir / "out.mp4").string()}, 120);
    // A short input still counts as success: the part that could be read is kept.
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    // MatchesRegex has to match the whole text, so the warning must be all there is on standard
    // error.
    EXPECT_THAT(result.err, ::testing::MatchesRegex(
                                "welmo-cli transcode: warning: the input ended early, at 0:00:0[2-7]\\.[0-9] of 0:00:10\\.0\n"));
    EXPECT_THAT(result.out, HasSubstr("Wrote "));
    EXPECT_TRUE(fs::exists(dir / "out.mp4"));
}

TEST(TranscodeTest, WritesAacWhenAsked) {
    test::TempDir dir;
    // Both inputs are mp4, so the audio codec alone decides whether a file is written.
    const struct {
        const char* name;
        const char* acodec;
        bool written;
    } cases[] = {
        {"ac3 becomes aac", "ac3", true},
        {"aac is already right", "aac", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto input = test::makeClip(clip("mp4", c.acodec));
        const fs::path output = dir / (std::string(c.acodec) + ".mp4");
        auto result = test::runCommand({CLI, "transcode", input.string(), "--audio-codec", "aac", "-o", output.string()}, 120);
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        // Being asked for aac when the input has it already is a success without an output file.
        EXPECT_EQ(fs::exists(output), c.written);
        if (c.written) {
            const auto audios = test::streamsOfType(test::ffprobe(output), "audio");
            ASSERT_EQ(audios.size(), 1u);
            EXPECT_EQ(audios[0]["codec_name"], "aac");
        } else {
            EXPECT_THAT(result.out, HasSubstr("Nothing to do"));
        }
    }
}

TEST(TranscodeTest, NothingToDoWritesNothing) {
    auto input = test::makeClip(clip("mp4", "ac3"));
    test::TempDir dir;
    auto result = test::runCommand({CLI, "transcode", input.string(), "-o", (dir / "out.mp4").string()}, 60);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("Nothing to do"));
    // The input lies elsewhere, so an empty folder proves that neither the copy nor a partial file
    // was left.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(TranscodeTest, ExitStatusesAndOneLineErrors) {
    auto input = test::makeClip(clip("mkv", "aac"));
    test::TempDir dir;
    auto garbage = dir / "garbage.mkv";
    test::writeFile(garbage, std::string(3000, '\x7f'));
    auto out = (dir / "out.mp4").string();
    // The rows with status 1 fail on the files themselves: unreadable input, a missing stream, a
    // missing folder. Those with status 2 are refused as command lines: no output, a container
    // that contradicts the .mp4 name or is no container name, output equal to input, and an
    // unsupported codec.
    const std::tuple<std::vector<std::string>, int, std::string> cases[] = {
        {{garbage.string(), "-o", out}, 1, garbage.string()},
        {{input.string(), "--audio", "4", "-o", out}, 1, "no audio stream 4"},
        {{input.string(), "-o", (dir / "no" / "out.mp4").string()}, 1, "No such file or directory"},
        {{input.string()}, 2, ""},
        {{input.string(), "--container", "mkv", "-o", out}, 2, ""},
        {{input.string(), "--container", "../x", "-o", out}, 2, ""},
        {{input.string(), "-o", input.string()}, 2, ""},
        {{input.string(), "--audio-codec", "dts", "-o", out}, 2, ""},
    };
    for (const auto& [args, status, message] : cases) {
        std::vector<std::string> argv{CLI, "transcode"};
        argv.insert(argv.end(), args.begin(), args.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        auto result = test::runCommand(argv, 60);
        EXPECT_EQ(result.exitStatus, status) << result.err;
        if (status == 1) {
            EXPECT_THAT(result.err, HasSubstr(message));
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        }
    }
    // Checked after the loop, as no row may touch the input or create the output.
    EXPECT_EQ(fs::file_size(garbage), 3000u);
    EXPECT_FALSE(fs::exists(out));
}

TEST(TranscodeTest, InterruptCancelsAndRemovesThePartialCopy) {
    // Long enough to be interrupted mid-way: a few seconds of encoding.
    ClipSpec recipe = clip("mkv", "aac");
    // Video that is not h264 has to be encoded anew, and 10 s at 60 frames a second makes 600
    // frames of 1920x1080.
    recipe.vcodec = "mpeg4";
    recipe.width = 1920;
    recipe.height = 1080;
    recipe.fps = 60;
    recipe.duration = 10;
    auto input = test::makeClip(recipe);
    test::TempDir dir;
    fs::path output = dir / "out.mp4";
    // The copy grows under this name, and its appearance is the sign that the work has begun.
    fs::path partial = dir / "out.mp4.part";

    test::ProcessOptions options;
    options.args = {"transcode", input.string(), "-o", output.string()};
    options.timeout = std::chrono::seconds(120);
    test::Process cli(CLI, options);
    // Interrupting before the partial file exists would leave its removal untested.
    ASSERT_TRUE(cli.waitFor([&] { return fs::exists(partial); }, std::chrono::seconds(60))) << cli.err();
    cli.signal(SIGINT);
    auto result = cli.wait(std::chrono::seconds(60));
    // 128 plus 2, the number of SIGINT, by shell convention. It is an ordinary exit code, so the
    // command handled the signal and had time to clean up.
    EXPECT_EQ(result.exitCode, 130) << result.describe();
    EXPECT_THAT(result.err, HasSubstr("cancelled"));
    EXPECT_FALSE(fs::exists(output));
    EXPECT_FALSE(fs::exists(partial));
}

}  // namespace
}  // namespace welmo
