#include <csignal>
#include <optional>
#include <utility>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/MediaFixtures.h"
#include "support/Process.h"

namespace welmo {
namespace {

using namespace std::chrono_literals;

const std::string CLI = std::string(WELMO_BINARY_DIR) + "/src/welmo/welmo-cli";

// The port and the path before "playlist.m3u8" of the playlist address `serve` prints; nothing when
// it ends or a minute passes first.
std::optional<std::pair<int, std::string>> playlistAddress(test::Process& serve) {
    const std::regex line(R"(playlist: http://127\.0\.0\.1:(\d+)(/[0-9a-f]{32}/media/hls/)playlist\.m3u8\n)");
    std::smatch found;
    std::string out;
    serve.waitFor([&] { out = serve.out(); return std::regex_search(out, found, line) || !serve.running(); }, 60s);
    if (!std::regex_search(out, found, line)) {
        return std::nullopt;
    }
    return std::pair{std::stoi(found[1]), found[2].str()};
}

TEST(ServeCommandTest, SegmentedPrintsThePlaylistUrlAndServesItsSegments) {
    auto input = test::makeClip(test::segmentableClip(6));
    ASSERT_FALSE(input.empty());
    test::ProcessOptions options;
    options.args = {"serve", input.string(), "--segmented", "--host", "127.0.0.1"};
    options.timeout = 120s;
    test::Process serve(CLI, options);
    const auto address = playlistAddress(serve);
    ASSERT_TRUE(address) << serve.out() << serve.err();
    const auto& [port, path] = *address;
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60);
    auto playlist = client.Get(path + "playlist.m3u8");
    ASSERT_TRUE(playlist);
    EXPECT_EQ(playlist->status, 200);
    EXPECT_NE(playlist->body.find("#EXT-X-ENDLIST"), std::string::npos);
    auto segment = client.Get(path + "segment-00000.m4s");
    ASSERT_TRUE(segment);
    EXPECT_EQ(segment->status, 200);
    EXPECT_GT(segment->body.size(), 1000U);
    serve.signal(SIGTERM);
    auto result = serve.wait(60s);
    EXPECT_TRUE(result.exited()) << result.describe();
    EXPECT_EQ(result.exitCode, 0) << result.describe();
}

// The receiver's audio as probe, transcode and cast take it: an HEVC video is converted either way,
// its AAC is turned into AC-3 by default and copied with --audio-codec aac.
TEST(ServeCommandTest, SegmentedSendsTheAudioThatAudioCodecNames) {
    test::ClipSpec recipe = test::segmentableClip(6);
    recipe.vcodec = "libx265";
    recipe.extraArgs = {"-x265-params", "keyint=25:log-level=error"};
    auto input = test::makeClip(recipe);
    ASSERT_FALSE(input.empty());
    struct Case {
        std::vector<std::string> args;
        std::string audio;
    };
    const std::vector<Case> cases{{{}, "ac3"}, {{"--audio-codec", "aac"}, "aac"}, {{"--audio-codec", "ac3"}, "ac3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.audio + (c.args.empty() ? " by default" : ""));
        test::ProcessOptions options;
        options.args = {"serve", input.string(), "--segmented", "--host", "127.0.0.1"};
        options.args.insert(options.args.end(), c.args.begin(), c.args.end());
        options.timeout = 120s;
        test::Process serve(CLI, options);
        const auto address = playlistAddress(serve);
        ASSERT_TRUE(address) << serve.out() << serve.err();
        const auto& [port, path] = *address;
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(60);
        auto playlist = client.Get(path + "playlist.m3u8");
        ASSERT_TRUE(playlist);
        std::smatch map;
        ASSERT_TRUE(std::regex_search(playlist->body, map, std::regex(R"re(#EXT-X-MAP:URI="([^"]+)")re")))
            << playlist->body;
        auto init = client.Get(path + map[1].str());
        auto segment = client.Get(path + "segment-00000.m4s");
        ASSERT_TRUE(init && segment);
        ASSERT_EQ(init->status, 200);
        ASSERT_EQ(segment->status, 200);

        // A segment is read after its initialisation section, as a player does.
        test::TempDir dir;
        test::writeFile(dir / "first.mp4", init->body + segment->body);
        auto probe = test::ffprobe(dir / "first.mp4");
        auto audio = test::streamsOfType(probe, "audio");
        auto video = test::streamsOfType(probe, "video");
        ASSERT_EQ(audio.size(), 1U) << probe.dump();
        ASSERT_EQ(video.size(), 1U) << probe.dump();
        EXPECT_EQ(audio[0]["codec_name"], c.audio);
        EXPECT_EQ(video[0]["codec_name"], "h264");
        serve.signal(SIGTERM);
        auto result = serve.wait(60s);
        EXPECT_EQ(result.exitCode, 0) << result.describe();
    }
}

TEST(ServeCommandTest, SegmentedRefusesAFileWithoutAKeyFrameIndex) {
    test::ClipSpec recipe = test::segmentableClip(6);
    recipe.container = "ts";  // MPEG-TS carries no index of its key frames
    auto input = test::makeClip(recipe);
    ASSERT_FALSE(input.empty());
    test::ProcessOptions options;
    options.args = {"serve", input.string(), "--segmented", "--host", "127.0.0.1"};
    auto result = test::runProcess(CLI, options);
    EXPECT_EQ(result.exitCode, 1) << result.describe();
    EXPECT_NE(result.err.find("does not list key frames of its video"), std::string::npos) << result.err;
}

// The movie itself is served as it is: only the segmented stream has audio to choose.
TEST(ServeCommandTest, AudioCodecWithoutSegmentedIsAUsageError) {
    auto input = test::makeClip(test::segmentableClip(6));
    ASSERT_FALSE(input.empty());
    test::ProcessOptions options;
    options.args = {"serve", input.string(), "--audio-codec", "aac", "--host", "127.0.0.1"};
    auto result = test::runProcess(CLI, options);
    EXPECT_EQ(result.exitCode, 2) << result.describe();
    EXPECT_NE(result.err.find("--audio-codec requires --segmented"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace welmo
