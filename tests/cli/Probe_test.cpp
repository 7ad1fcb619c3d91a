/*
 * Checks what the command-line program's probe command decides about a media file, without casting
 * anything. Each test generates small clips, runs the program on them as a child process, parses
 * the JSON it prints and compares the decision: whether the container, the audio or the video has
 * to change, and what the output will be. Options that describe the receiver are varied over the
 * same kinds of clip, so a changed decision can be traced to the option. Failing calls are told
 * apart by status, 1 for a file or stream that cannot be used and 2 for a wrong command line.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/MediaFixtures.h"

namespace welmo {
namespace {

using test::ClipSpec;
using ::testing::HasSubstr;

const std::string CLI = std::string(WELMO_BINARY_DIR) + "/src/welmo/welmo-cli";

// Half as long as the shared recipe: probing reads no more.
ClipSpec clip(std::string container, std::string vcodec, std::string acodec, int width = 320, int height = 240) {
    ClipSpec recipe = test::codecClip(std::move(container), std::move(vcodec), std::move(acodec), width, height);
    recipe.duration /= 2;
    return recipe;
}

// One clip and the report expected for it. The cases are filled in by position, so the order of
// the fields matters, above all that of the three neighbouring booleans, which the compiler cannot
// tell apart.
struct ProbeCase {
    const char* name;
    ClipSpec recipe;
    bool remux, transcodeAudio, transcodeVideo;
    const char* inputVideo;
    const char* inputAudio;
    const char* inputResolution;
    const char* outputResolution;
};

TEST(ProbeTest, PrintsTheDecisionAsJson) {
    // The receiver assumed by default takes H.264 and AC-3 in MP4, so each case departs from that
    // in one respect. The 4K picture is halved to 1920x1080. The portrait one is reported at 1080
    // lines, 1440 * 1080 / 1920 = 810 wide, although its video is not converted: the output
    // resolution alone does not tell whether video is transcoded.
    const ProbeCase cases[] = {
        {"compatible", clip("mp4", "libx264", "ac3"), false, false, false, "h264", "ac3", "320x240", "320x240"},
        {"remux", clip("mkv", "libx264", "ac3"), true, false, false, "h264", "ac3", "320x240", "320x240"},
        {"audio", clip("mp4", "libx264", "aac"), false, true, false, "h264", "aac", "320x240", "320x240"},
        {"4K", clip("mp4", "libx264", "ac3", 3840, 2160), false, false, true, "h264", "ac3", "3840x2160",
         "1920x1080"},
        {"portrait", clip("mp4", "libx264", "ac3", 1440, 1920), false, false, false, "h264", "ac3", "1440x1920",
         "810x1080"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = test::makeClip(c.recipe);
        auto result = test::runCommand({CLI, "probe", file.string()}, 60);
        // Has to stop the test here, because parsing the output of a failed run would throw and
        // hide the program's own error text.
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        auto report = nlohmann::json::parse(result.out);
        EXPECT_EQ(report["remux"], c.remux);
        EXPECT_EQ(report["transcodeAudio"], c.transcodeAudio);
        EXPECT_EQ(report["transcodeVideo"], c.transcodeVideo);
        // The recipe's short container name is compared with the report directly, so probe must
        // use the same short names, such as mkv.
        EXPECT_EQ(report["input"]["container"], c.recipe.container);
        EXPECT_EQ(report["input"]["codecs"]["video"], c.inputVideo);
        EXPECT_EQ(report["input"]["codecs"]["audio"], c.inputAudio);
        EXPECT_EQ(report["input"]["resolution"], c.inputResolution);
        EXPECT_EQ(report["output"]["container"], "mp4");
        EXPECT_EQ(report["output"]["codecs"]["video"], "h264");
        EXPECT_EQ(report["output"]["codecs"]["audio"], "ac3");
        EXPECT_EQ(report["output"]["resolution"], c.outputResolution);
    }
}

// HDR video is tone-mapped for the receiver, and probe says from what.
TEST(ProbeTest, PrintsTheToneMapping) {
    ClipSpec hlg = clip("mkv", "libx264", "ac3");
    // Ten bits per sample together with the BT.2020 and ARIB STD-B67 tags mark the clip as HLG.
    // The picture content plays no part; the tags are what the program has to recognise.
    hlg.pixelFormat = "yuv420p10le";
    hlg.extraArgs = {"-color_primaries", "bt2020", "-color_trc", "arib-std-b67", "-colorspace", "bt2020nc"};
    // The null pointer becomes a JSON null, which is what the report holds when no tone mapping is
    // needed.
    const std::pair<ClipSpec, nlohmann::json> cases[] = {
        {clip("mkv", "libx264", "ac3"), nullptr},
        {hlg, {{"from", "hlg"}, {"peakNits", 1000.0}}},
    };
    for (const auto& [recipe, toneMap] : cases) {
        auto result = test::runCommand({CLI, "probe", test::makeClip(recipe).string()}, 60);
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        auto report = nlohmann::json::parse(result.out);
        EXPECT_EQ(report["toneMap"], toneMap);
        // Tone mapping changes the pixels, so it forces a video transcode even though the codec is
        // H.264; the plain clip of the same codec is copied.
        EXPECT_EQ(report["transcodeVideo"], !toneMap.is_null());
    }
}

// --audio-codec picks the receiver's audio; the decision follows it.
TEST(ProbeTest, TheAudioCodecOptionChangesTheAudioDecision) {
    // The same two files are decided both ways: AAC is copied when aac is chosen and converted
    // when ac3 is, and AC-3 the other way round. The last case passes no option and shows that ac3
    // is the default.
    const struct {
        const char* name;
        ClipSpec recipe;
        std::vector<std::string> option;
        const char* outputAudio;
        bool transcodeAudio;
    } cases[] = {
        {"aac file, aac chosen", clip("mp4", "libx264", "aac"), {"--audio-codec", "aac"}, "aac", false},
        {"ac3 file, aac chosen", clip("mp4", "libx264", "ac3"), {"--audio-codec", "aac"}, "aac", true},
        {"aac file, ac3 chosen", clip("mp4", "libx264", "aac"), {"--audio-codec", "ac3"}, "ac3", true},
        {"ac3 file, the default", clip("mp4", "libx264", "ac3"), {}, "ac3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{CLI, "probe", test::makeClip(c.recipe).string()};
        argv.insert(argv.end(), c.option.begin(), c.option.end());
        auto result = test::runCommand(argv, 60);
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        auto report = nlohmann::json::parse(result.out);
        EXPECT_EQ(report["output"]["codecs"]["audio"], c.outputAudio);
        EXPECT_EQ(report["transcodeAudio"], c.transcodeAudio);
        // The clips are H.264 in MP4 and need neither a remux nor a video transcode, so audio is
        // the one thing that can require processing.
        EXPECT_EQ(report["requireProcessing"], c.transcodeAudio);
    }
}

TEST(ProbeTest, TheReceiverOptionsChangeWhatIsCopied) {
    ClipSpec hevc4k = clip("mkv", "libx265", "aac", 3840, 2160);
    // A fifth of a second and the fastest preset keep the 4K HEVC encode short; the decision
    // depends on codec and size, not on length.
    hevc4k.duration = 0.2;
    hevc4k.extraArgs = {"-preset", "ultrafast", "-x265-params", "log-level=error"};
    const std::string film = test::makeClip(hevc4k).string();
    const struct {
        const char* name;
        std::vector<std::string> options;
        bool transcodeVideo, transcodeAudio;
        const char* outputResolution;
    } cases[] = {
        {"the safe profile by default", {}, true, true, "1920x1080"},
        {"safe asked", {"--receiver-profile", "safe"}, true, true, "1920x1080"},
        {"auto without a device", {"--receiver-profile", "auto"}, true, true, "1920x1080"},
        {"hevc up to 1080p", {"--receiver-plays", "hevc"}, true, false, "1920x1080"},
        {"hevc in 4K", {"--receiver-plays", "hevc,4k"}, false, false, "3840x2160"},
        {"repeated", {"--receiver-plays", "4k", "--receiver-plays", "hevc"}, false, false, "3840x2160"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv{CLI, "probe", film};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        auto result = test::runCommand(argv, 60);
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        auto report = nlohmann::json::parse(result.out);
        EXPECT_EQ(report["transcodeVideo"], c.transcodeVideo);
        EXPECT_EQ(report["transcodeAudio"], c.transcodeAudio);
        EXPECT_EQ(report["output"]["resolution"], c.outputResolution);
        // Holds for each case, even where both streams are copied, because the MKV container
        // itself has to be replaced.
        EXPECT_EQ(report["remux"], true);
    }
    // An unknown codec beside a known one, an unknown profile, and a profile combined with a list
    // of codecs: a command line is refused as a whole, not partly applied. The first element
    // spells out its type so that the type of the list can be deduced.
    for (const std::vector<std::string>& wrong : {std::vector<std::string>{"--receiver-plays", "hevc,dts"},
                                                  {"--receiver-profile", "best"},
                                                  {"--receiver-profile", "safe", "--receiver-plays", "hevc"}}) {
        SCOPED_TRACE(wrong[1]);
        std::vector<std::string> argv{CLI, "probe", film};
        argv.insert(argv.end(), wrong.begin(), wrong.end());
        const auto result = test::runCommand(argv, 60);
        EXPECT_EQ(result.exitStatus, 2) << result.err;
        EXPECT_EQ(result.out, "");
    }
}

TEST(ProbeTest, ChosenAudioStreamAndStreamLists) {
    ClipSpec recipe = clip("mkv", "libx264", "ac3");
    recipe.audioTracks = 2;
    recipe.audioLangs = {"eng", "ger"};
    recipe.subtitleStreams = 1;
    auto file = test::makeClip(recipe);
    // Audio streams are counted from zero, so 1 is the second track, the one tagged ger.
    auto result = test::runCommand({CLI, "probe", file.string(), "--audio", "1"}, 60);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    auto report = nlohmann::json::parse(result.out);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces. Audio streams are listed by language; the subtitle stream, which is given none here,
    // gets a numbered label.
    EXPECT_EQ(report["audioStreams"], (nlohmann::json{"eng", "ger"}));
    EXPECT_EQ(report["subtitleStreams"], (nlohmann::json{"Subtitles 0"}));
    EXPECT_EQ(report["remux"], true);  // two audio tracks: only the chosen one is kept
}

TEST(ProbeTest, ExitStatusesAndOneLineErrors) {
    auto file = test::makeClip(clip("mp4", "libx264", "aac"));
    test::TempDir dir;
    auto garbage = dir / "garbage.mp4";
    // A thousand equal bytes under a media file name: the file exists and can be read, but holds
    // no container.
    test::writeFile(garbage, std::string(1000, 'x'));
    // Arguments, expected status and a part of the error text. The text is checked for status 1
    // alone, so it stays empty for usage errors. The last case shows that codec names are matched
    // with regard to case.
    const std::tuple<std::vector<std::string>, int, std::string> cases[] = {
        {{"probe", garbage.string()}, 1, garbage.string()},
        {{"probe", (dir / "missing.mkv").string()}, 1, "No such file or directory"},
        {{"probe", file.string(), "--audio", "3"}, 1, "no audio stream 3"},
        {{"probe"}, 2, ""},
        {{"probe", file.string(), "--audio", "-1"}, 2, ""},
        {{"probe", file.string(), "--audio", "one"}, 2, ""},
        {{"probe", file.string(), "--audio-codec", "mp3"}, 2, ""},
        {{"probe", file.string(), "--audio-codec", "AAC"}, 2, ""},
    };
    for (const auto& [args, status, message] : cases) {
        std::vector<std::string> argv{CLI};
        argv.insert(argv.end(), args.begin(), args.end());
        auto result = test::runCommand(argv, 60);
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_EQ(result.exitStatus, status);
        EXPECT_EQ(result.out, "");
        if (status == 1) {
            EXPECT_THAT(result.err, HasSubstr(message));
            // One newline means one line of error, so messages logged by the media libraries must
            // not reach standard error as well.
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        }
    }
}

}  // namespace
}  // namespace welmo
