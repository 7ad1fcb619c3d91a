/*
 * Starts the command-line program's serve command with segmented output and fetches the stream
 * over HTTP as a player would. Tests of a running server wait until the playlist address is
 * printed, take port and secret path from it, fetch the playlist and its segments, and finally end
 * the server with SIGTERM and expect status 0. The fetched bytes are probed for their codecs, and
 * the temporary folder is measured against the size limit given on the command line. Refused files
 * and option combinations are run to their end and judged by status and error text.
 */
#include <algorithm>
#include <csignal>
#include <optional>
#include <utility>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/MediaFixtures.h"
#include "support/Process.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string CLI = std::string(WELMO_BINARY_DIR) + "/src/welmo/welmo-cli";

// The port and the path before "playlist.m3u8" of the playlist address `serve` prints; nothing when
// it ends or a minute passes first.
std::optional<std::pair<int, std::string>> playlistAddress(test::Process& serve) {
    // The first group is the port and the second the path up to and including the slash, so a file
    // name can be appended to it directly. The trailing newline in the pattern keeps a
    // half-written line from matching.
    const std::regex line(R"(playlist: http://127\.0\.0\.1:(\d+)(/[0-9a-f]{32}/media/hls/)playlist\.m3u8\n)");
    std::smatch found;
    // The match holds iterators into this string, so it has to outlive the match and must not
    // change between the last search and the reading of the groups.
    std::string out;
    serve.waitFor([&] { out = serve.out(); return std::regex_search(out, found, line) || !serve.running(); }, 60s);
    // The wait also ends when the program exits or time runs out, so the search is repeated on the
    // last output to tell success from those cases.
    if (!std::regex_search(out, found, line)) {
        return std::nullopt;
    }
    // Copies the path out of the match, whose text goes away with this function.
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
    // A request may have to wait while the segment is being made, so the client is given far more
    // time than a plain file would need.
    client.set_read_timeout(60);
    auto playlist = client.Get(path + "playlist.m3u8");
    ASSERT_TRUE(playlist);
    EXPECT_EQ(playlist->status, 200);
    // This tag marks a playlist as complete: the whole movie is listed from the start, before its
    // segments have been fetched.
    EXPECT_NE(playlist->body.find("#EXT-X-ENDLIST"), std::string::npos);
    auto segment = client.Get(path + "segment-00000.m4s");
    ASSERT_TRUE(segment);
    EXPECT_EQ(segment->status, 200);
    EXPECT_GT(segment->body.size(), 1000U);
    serve.signal(SIGTERM);
    auto result = serve.wait(60s);
    // Checked apart from the status: the program has to handle the signal and return by itself,
    // not be killed by it.
    EXPECT_TRUE(result.exited()) << result.describe();
    EXPECT_EQ(result.exitCode, 0) << result.describe();
}

// The receiver's audio as probe, transcode and cast take it: an HEVC video is converted either way,
// its AAC is turned into AC-3 by default and copied with --audio-codec aac.
TEST(ServeCommandTest, SegmentedSendsTheAudioThatAudioCodecNames) {
    test::ClipSpec recipe = test::segmentableClip(6);
    recipe.vcodec = "libx265";
    // A key frame at least every 25 frames gives the HEVC clip places where it can be cut into
    // segments.
    recipe.extraArgs = {"-x265-params", "keyint=25:log-level=error"};
    auto input = test::makeClip(recipe);
    ASSERT_FALSE(input.empty());
    struct Case {
        std::vector<std::string> args;
        std::string audio;
    };
    // The first case passes no option and has to give the same audio as the last, which names ac3
    // outright.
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
        // The address of the initialisation section is taken from the playlist instead of being
        // assumed. The raw string needs the delimiter "re" because the pattern itself contains a
        // closing parenthesis followed by a quote, which would end it early.
        ASSERT_TRUE(std::regex_search(playlist->body, map, std::regex(R"re(#EXT-X-MAP:URI="([^"]+)")re")))
            << playlist->body;
        auto init = client.Get(path + map[1].str());
        auto segment = client.Get(path + "segment-00000.m4s");
        ASSERT_TRUE(init && segment);
        ASSERT_EQ(init->status, 200);
        ASSERT_EQ(segment->status, 200);

        // A segment is read after its initialisation section, as a player does.
        test::TempDir dir;
        // The initialisation section holds the track descriptions and the segment the samples.
        // Joined in this order they form a file that ffprobe can read; a segment alone would lack
        // the codec setup.
        test::writeFile(dir / "first.mp4", init->body + segment->body);
        auto probe = test::ffprobe(dir / "first.mp4");
        auto audio = test::streamsOfType(probe, "audio");
        auto video = test::streamsOfType(probe, "video");
        ASSERT_EQ(audio.size(), 1U) << probe.dump();
        ASSERT_EQ(video.size(), 1U) << probe.dump();
        EXPECT_EQ(audio[0]["codec_name"], c.audio);
        // HEVC is converted to H.264 in all the cases, so the audio option must not affect the
        // video.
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
    // No waiting for an address here: the program has to refuse and exit by itself. Status 1
    // instead of 2, since the command line is right and the file is what cannot be used.
    auto result = test::runProcess(CLI, options);
    EXPECT_EQ(result.exitCode, 1) << result.describe();
    EXPECT_NE(result.err.find("does not list key frames of its video"), std::string::npos) << result.err;
}

// The movie itself is served as it is: only the segmented stream has audio to choose, or a bound
// for its segments; a bound is a whole number of MiB from 1.
TEST(ServeCommandTest, AudioCodecOrASegmentBoundWithoutSegmentedIsAUsageError) {
    auto input = test::makeClip(test::segmentableClip(6));
    ASSERT_FALSE(input.empty());
    // The first two cases lack --segmented and must be told so. The other two have it but give a
    // value that is zero or no number, where the error need only name the option.
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--audio-codec", "aac"}, "--audio-codec requires --segmented"},
        {{"--segment-cache-mib", "64"}, "--segment-cache-mib requires --segmented"},
        {{"--segmented", "--segment-cache-mib", "0"}, "--segment-cache-mib"},
        {{"--segmented", "--segment-cache-mib", "lots"}, "--segment-cache-mib"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        test::ProcessOptions options;
        options.args = {"serve", input.string(), "--host", "127.0.0.1"};
        options.args.insert(options.args.end(), c.args.begin(), c.args.end());
        auto result = test::runProcess(CLI, options);
        EXPECT_EQ(result.exitCode, 2) << result.describe();
        EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    }
}

// Played through, the segments in the temporary folder keep to the bound asked for: those played
// go; one asked for again is made again.
TEST(ServeCommandTest, SegmentedKeepsItsSegmentsToTheBoundAskedFor) {
    // Noise makes segments of about 4 MiB.
    test::ClipSpec recipe = test::segmentableClip(48);
    // Random noise in every frame hardly compresses, which makes a short clip large enough to pass
    // the limit.
    recipe.videoFilter = "noise=alls=100:allf=t+u";
    auto input = test::makeClip(recipe);
    ASSERT_FALSE(input.empty());
    test::TempDir tmp;
    test::ProcessOptions options;
    options.args = {"serve", input.string(), "--segmented", "--host", "127.0.0.1", "--segment-cache-mib", "16"};
    // Makes the program put its temporary files into a folder of this test, so that measuring the
    // folder counts nothing but its files.
    options.env["TMPDIR"] = tmp.path().string();
    options.timeout = 120s;
    test::Process serve(CLI, options);
    std::smatch found;
    std::regex line(R"(playlist: http://127\.0\.0\.1:(\d+)(/[0-9a-f]{32}/media/hls/)playlist\.m3u8\n)");
    std::string out;
    serve.waitFor([&] { out = serve.out(); return std::regex_search(out, found, line) || !serve.running(); }, 60s);
    ASSERT_TRUE(std::regex_search(out, found, line)) << serve.out() << serve.err();
    httplib::Client client("127.0.0.1", std::stoi(found[1]));
    client.set_read_timeout(60);
    auto playlist = client.Get(found[2].str() + "playlist.m3u8");
    ASSERT_TRUE(playlist);
    std::size_t count = 0;
    // A playlist has one such tag for each segment, so the count gives the segment numbers 0 to
    // count - 1.
    for (auto at = playlist->body.find("#EXTINF:"); at != std::string::npos; at = playlist->body.find("#EXTINF:", at + 1)) {
        ++count;
    }
    ASSERT_GE(count, 10U) << playlist->body;
    // Adds up the files at the moment of the call, in subfolders too, since the layout of the
    // folder is up to the program.
    auto inTmp = [&] {
        std::uintmax_t total = 0;
        for (const auto& entry : fs::recursive_directory_iterator(tmp.path())) {
            if (entry.is_regular_file()) total += entry.file_size();
        }
        return total;
    };
    std::uintmax_t fetched = 0;
    for (std::size_t i = 0; i < count; ++i) {
        char name[32];
        // Numbers are padded to five digits, so 7 gives segment-00007.m4s. That is 17 characters,
        // well within the buffer.
        std::snprintf(name, sizeof name, "segment-%05zu.m4s", i);
        auto segment = client.Get(found[2].str() + name);
        ASSERT_TRUE(segment);
        ASSERT_EQ(segment->status, 200) << name;
        fetched += segment->body.size();
        // Measured after each segment and not just at the end, because the limit has to hold
        // during play. At about 4 MiB each, 16 MiB has room for roughly four segments.
        EXPECT_LE(inTmp(), 16U * 1024 * 1024) << "after " << name;
    }
    // Guards the check above: twice the limit must have been sent, or the folder could have stayed
    // small without a segment ever being removed.
    EXPECT_GT(fetched, 32U * 1024 * 1024) << "the segments are large enough to pass the bound";
    // Goes back to the start, as a viewer may, after far more than the limit has been played. The
    // answer must be the same whether or not the file was still there.
    auto first = client.Get(found[2].str() + "segment-00000.m4s");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    serve.signal(SIGTERM);
    auto result = serve.wait(60s);
    EXPECT_EQ(result.exitCode, 0) << result.describe();
    // The folder itself remains, as the test owns it; the program must have removed everything it
    // put inside before it exited.
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace welmo
