#include <csignal>
#include <regex>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/MediaFixtures.h"
#include "support/Process.h"

namespace welmo {
namespace {

using namespace std::chrono_literals;

const std::string CLI = std::string(WELMO_BINARY_DIR) + "/src/welmo/welmo-cli";

TEST(ServeCommandTest, SegmentedPrintsThePlaylistUrlAndServesItsSegments) {
    auto input = test::makeClip(test::segmentableClip(6));
    ASSERT_FALSE(input.empty());
    test::ProcessOptions options;
    options.args = {"serve", input.string(), "--segmented", "--host", "127.0.0.1"};
    options.timeout = 120s;
    test::Process serve(CLI, options);
    std::smatch found;
    std::regex line(R"(playlist: http://127\.0\.0\.1:(\d+)(/[0-9a-f]{32}/media/hls/)playlist\.m3u8\n)");
    std::string out;
    serve.waitFor([&] { out = serve.out(); return std::regex_search(out, found, line) || !serve.running(); }, 60s);
    ASSERT_TRUE(std::regex_search(out, found, line))
        << serve.out() << serve.err();
    httplib::Client client("127.0.0.1", std::stoi(found[1]));
    client.set_read_timeout(60);
    auto playlist = client.Get(found[2].str() + "playlist.m3u8");
    ASSERT_TRUE(playlist);
    EXPECT_EQ(playlist->status, 200);
    EXPECT_NE(playlist->body.find("#EXT-X-ENDLIST"), std::string::npos);
    auto segment = client.Get(found[2].str() + "segment-00000.m4s");
    ASSERT_TRUE(segment);
    EXPECT_EQ(segment->status, 200);
    EXPECT_GT(segment->body.size(), 1000U);
    serve.signal(SIGTERM);
    auto result = serve.wait(60s);
    EXPECT_TRUE(result.exited()) << result.describe();
    EXPECT_EQ(result.exitCode, 0) << result.describe();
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

}  // namespace
}  // namespace welmo
