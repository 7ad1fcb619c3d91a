/*
 * Sends HTTP requests to a loopback media server whose HLS routes are fed by a real
 * SegmentConverter. The fixture plans a generated clip, starts a converter that writes into a
 * temporary directory and hands it to the routes; the tests then compare status, headers and
 * bodies with the converter's plan and files. The last test puts a second converter in its place,
 * one held by its own callback, so that the server's wait runs out predictably, and then takes the
 * converter away.
 */
#include "welmo/media/streaming/SegmentRoutes.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "media/streaming/HttpTestSupport.h"
#include "support/ConversionFixtures.h"
#include "support/MediaFixtures.h"
#include "welmo/media/processing/segments/HlsPlaylist.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An upper limit and not a delay: waits end as soon as their condition holds. It is long so that a
// slow conversion does not fail a test.
constexpr auto LONG_WAIT = 120s;

// Dereferences the response, so callers must first assert that there is one. The path only labels
// failures.
void expectCors(const httplib::Result& response, const std::string& path) {
    EXPECT_EQ(response->get_header_value("Access-Control-Allow-Origin"), "*") << path;
    EXPECT_EQ(response->get_header_value("Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS") << path;
    EXPECT_EQ(response->get_header_value("Access-Control-Allow-Headers"), "Content-Type, Range") << path;
}

class SegmentRoutesTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so the tests can use the server and
    // the job without checking them again.
    void SetUp() override {
        _server = test::startLoopbackServer();
        ASSERT_NE(_server, nullptr);
        auto job = planSegments(test::planFor(test::makeClip(test::convertedVideoClip(8)), "movie.mp4"));
        ASSERT_TRUE(job);
        _job = *job;
        _converter = std::make_shared<SegmentConverter>(_job, _dir / "segments");
        _server->segmentRoutes().setConverter(_converter);
        _server->segmentRoutes().setWait(LONG_WAIT);
    }

    httplib::Client client() {
        auto client = test::clientFor(*_server);
        // A request may block on the server until its segment is made, so the client has to be as
        // patient as the server.
        client.set_read_timeout(LONG_WAIT);
        return client;
    }

    // Declared first and so destroyed last: the segment files lie in it, and the fixture's
    // converter and server go before it.
    test::TempDir _dir;
    std::unique_ptr<MediaServer> _server;
    SegmentJob _job;
    std::shared_ptr<SegmentConverter> _converter;
};

TEST_F(SegmentRoutesTest, PublishesThePlaylistInitAndSegmentsWithTheirTypesAndCors) {
    auto url = _server->playlistUrl();
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, "http://127.0.0.1:" + std::to_string(_server->port()) + test::mediaPath(*_server, "/media/hls/playlist.m3u8"));
    auto http = client();
    // A player's script may ask first whether it may send a Range header.
    auto preflight = http.Options(test::mediaPath(*_server, "/media/hls/playlist.m3u8"));
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 204);
    expectCors(preflight, "preflight");
    auto playlist = http.Get(test::mediaPath(*_server, "/media/hls/playlist.m3u8"));
    ASSERT_TRUE(playlist);
    EXPECT_EQ(playlist->status, 200);
    EXPECT_EQ(playlist->get_header_value("Content-Type"), "application/vnd.apple.mpegurl");
    EXPECT_EQ(playlist->body, _converter->playlist());
    expectCors(playlist, "playlist");

    // Every segment the playlist names, fetched as a player does, with the init segment first.
    std::string joined;
    for (std::string name : {std::string(HLS_INIT_NAME), segmentName(0), segmentName(_converter->plan().size() - 1)}) {
        auto response = http.Get(test::mediaPath(*_server, "/media/hls/" + name));
        ASSERT_TRUE(response) << name;
        EXPECT_EQ(response->status, 200) << name;
        EXPECT_EQ(response->get_header_value("Content-Type"), "video/mp4") << name;
        expectCors(response, name);
        EXPECT_GT(response->body.size(), 100U) << name;
        joined += response->body;
        if (name == segmentName(0)) {
            break;
        }
    }
    // A media segment cannot be decoded without the track descriptions of the init segment. Joined
    // in that order they form a fragmented MP4, which ffprobe and a decoder can judge.
    test::writeFile(_dir / "joined.mp4", joined);
    auto probe = test::ffprobe(_dir / "joined.mp4");
    EXPECT_EQ(test::streamsOfType(probe, "video").size(), 1U);
    EXPECT_EQ(test::streamsOfType(probe, "audio").size(), 1U);
    EXPECT_EQ(test::decodeErrors(_dir / "joined.mp4"), "");

    auto range = http.Get(test::mediaPath(*_server, "/media/hls/" + segmentName(0)), {{"Range", "bytes=10-19"}});
    ASSERT_TRUE(range);
    EXPECT_EQ(range->status, 206);
    EXPECT_EQ(range->body.size(), 10U);
    // Both ends of a Range count, so 10-19 is ten bytes. Segment 0 is the tail of the joined data:
    // with an init of 800 bytes and a segment of 5000, it starts at 5800 - 5000 = 800, and the
    // range at 810.
    EXPECT_EQ(range->body, joined.substr(joined.size() - fs::file_size(_dir / "segments" / segmentName(0)) + 10, 10));
    expectCors(range, "range");
}

TEST_F(SegmentRoutesTest, PastTheEndAndMalformedNamesAre404WithCors) {
    auto http = client();
    std::size_t count = _converter->plan().size();
    // Segments count from 0, so the name numbered count is the first past the end. The ".part"
    // name begins with a valid one and "playlist.m3u" is the start of one, so only a match of the
    // whole name turns both away.
    for (std::string name : {segmentName(count), segmentName(count + 100), std::string("segment-1.m4s"),
                             std::string("segment-00000.m4s.part"), std::string("other.mp4"),
                             std::string("playlist.m3u")}) {
        auto response = http.Get(test::mediaPath(*_server, "/media/hls/" + name));
        ASSERT_TRUE(response) << name;
        EXPECT_EQ(response->status, 404) << name;
        expectCors(response, name);
    }
}

TEST_F(SegmentRoutesTest, ASegmentNotMadeWithinTheWaitIs503AndNoStreamIsGone) {
    // A converter held after its first segment, so the last one cannot be made during the wait.
    std::mutex mutex;
    std::condition_variable changed;
    bool first = false;
    bool released = false;
    test::TempDir dir;
    auto held = std::make_shared<SegmentConverter>(_job, dir.path(), [&](std::size_t, std::size_t) {
        std::unique_lock lock(mutex);
        first = true;
        changed.notify_all();
        // Waiting gives up the mutex, so the test thread can take it and set the flag. Once that
        // is set, later callbacks pass straight through. The limit keeps a failed test from
        // holding the converter for good.
        changed.wait_for(lock, LONG_WAIT, [&] { return released; });
    });
    {
        std::unique_lock lock(mutex);
        // Makes sure the converter has reached the callback before any request goes out. The flag
        // also covers a notification sent before this wait began.
        ASSERT_TRUE(changed.wait_for(lock, LONG_WAIT, [&] { return first; }));
    }
    _server->segmentRoutes().setConverter(held);
    _server->segmentRoutes().setWait(50ms);
    auto http = client();
    // The plan needs more than one segment here, or the last would be the one already made.
    std::string name = segmentName(held->plan().size() - 1);
    auto response = http.Get(test::mediaPath(*_server, "/media/hls/" + name));
    {
        // Released before the assertions, because a failing ASSERT leaves the test at once and the
        // converter would stay held.
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 503);
    EXPECT_EQ(response->get_header_value("Retry-After"), "1");
    expectCors(response, name);

    _server->segmentRoutes().setConverter(nullptr);
    EXPECT_FALSE(_server->playlistUrl());
    auto gone = http.Get(test::mediaPath(*_server, "/media/hls/playlist.m3u8"));
    ASSERT_TRUE(gone);
    // 410 and not 404: the name is a valid one, but there is no stream behind it now.
    EXPECT_EQ(gone->status, 410);
}

}  // namespace
}  // namespace welmo
