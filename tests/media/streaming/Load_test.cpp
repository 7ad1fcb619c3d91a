/*
 * Puts one loopback server under mixed load: stalled half requests are opened first, then threads
 * swap the subtitles, send faulty requests and fetch random ranges, all at once. The threads share
 * two atomic counters, one for answers as expected and one for the rest, and the verdict is read
 * from them after every thread has been joined. A final full download and a timed stop then show
 * what state the server was left in.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "media/streaming/HttpTestSupport.h"
#include "support/MediaFixtures.h"
#include "welmo/media/streaming/MediaServer.h"

namespace welmo {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;

constexpr int CLIENTS = 50;
constexpr int REQUESTS_PER_CLIENT = 8;
constexpr int STALLED = 8;
constexpr int FAULT_ROUNDS = 5;
constexpr std::size_t MOVIE_SIZE = 4 << 20;
// Checked between requests, not during one; a call already under way ends by its own timeout.
constexpr auto DEADLINE = 90s;

// 50 clients read random ranges of the movie (and the subtitles, which are swapped meanwhile)
// while other connections send garbage, oversized headers, half requests, or hang up mid-transfer.
// Every valid answer must carry exactly the right bytes, and the server must still serve after.
TEST(MediaServerLoad, ConcurrentRangesSurviveMalformedAndStalledConnections) {
    test::TempDir dir;
    const std::string movie = test::randomBytes(MOVIE_SIZE, 42);
    const std::string subtitlesA = "WEBVTT\n\n00:00.000 --> 00:01.000\nA\n";
    const std::string subtitlesB = "WEBVTT\n\n00:00.000 --> 00:02.000\nsecond file\n";
    test::writeFile(dir / "movie.mp4", movie);
    test::writeFile(dir / "a.vtt", subtitlesA);
    test::writeFile(dir / "b.vtt", subtitlesB);

    auto server = test::startLoopbackServer();
    ASSERT_NE(server, nullptr);
    server->mediaContent().setMovieFile(dir / "movie.mp4");
    server->mediaContent().setSubtitlesFile(dir / "a.vtt");
    const int port = server->port();
    auto at = [&](const std::string& path) { return test::mediaPath(*server, path); };
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    auto inTime = [&] { return std::chrono::steady_clock::now() < deadline; };

    std::atomic<int> good{0};
    std::atomic<int> wrong{0};
    std::atomic<bool> clientsDone{false};

    std::vector<std::unique_ptr<RawConnection>> stalled;
    for (int i = 0; i < STALLED; ++i) {
        stalled.push_back(std::make_unique<RawConnection>(port));
        // Without the closing blank line the request headers never end, so the server is left
        // waiting on these connections while the others are served.
        stalled.back()->send("GET " + at("/media/movie/movie.mp4") + " HTTP/1.1\r\nHost: t\r\nRange: bytes=0-");
    }

    // Each entry has to draw a 4xx status. The third needs its explicit length of 11, because it
    // contains zero bytes at which a C string would end.
    const std::string faults[] = {
        "GARBAGE\r\n\r\n",
        "GET\r\n\r\n",
        std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n",
        "GET " + at("/media/movie/movie.mp4") + " HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
        "GET /" + std::string(20000, 'b') + " HTTP/1.1\r\nHost: t\r\n\r\n",
        "GET " + at("/media/movie/movie.mp4") + " HTTP/1.1\r\nHost: t\r\nRange: bytes=abc\r\n\r\n",
    };
    // Order matters: the swapper is index 0 and the fault sender index 1, and the joins below rely
    // on that. The lambdas use the locals above by reference, so all threads must be joined before
    // the test returns.
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // the workflow swapping the subtitles
        // 100000 rounds of at least 1 ms take longer than DEADLINE, so the flag or the deadline
        // ends this loop first.
        for (int i = 0; i < 100000 && !clientsDone && inTime(); ++i) {
            server->mediaContent().setSubtitlesFile(dir / (i % 2 ? "b.vtt" : "a.vtt"));
            std::this_thread::sleep_for(1ms);
        }
    });
    threads.emplace_back([&] {  // faults
        for (int round = 0; round < FAULT_ROUNDS && inTime(); ++round) {
            for (const auto& fault : faults) {
                // The limit of 12 passed to receiveAll() is the length of "HTTP/1.1 400", so
                // reading stops once the status code is in.
                RawConnection connection(port);
                connection.send(fault);
                // The server keeps such connections open for a while; the status line is enough.
                std::string answer = connection.receiveAll(5s, 12);
                (answer.rfind("HTTP/1.1 4", 0) == 0 ? good : wrong)++;
            }
            // Hang up in the middle of a transfer.
            RawConnection quitter(port);
            quitter.send("GET " + at("/media/movie/movie.mp4") + " HTTP/1.1\r\nHost: t\r\n\r\n");
            // Returns after the first 1000 bytes or so of the 4 MiB; the destructor then closes
            // the socket with the rest unread. Neither counter is touched.
            quitter.receiveAll(200ms, 1000);
        }
    });
    for (int client = 0; client < CLIENTS; ++client) {
        threads.emplace_back([&, client] {
            // Seeded by index, so each client asks for the same ranges on every run, though the
            // interleaving differs.
            std::mt19937 random(static_cast<unsigned>(client));
            httplib::Client http = test::clientFor(*server);
            // Even clients reuse their connection; odd ones open a new one for each request.
            http.set_keep_alive(client % 2 == 0);
            for (int i = 0; i < REQUESTS_PER_CLIENT && inTime(); ++i) {
                if (i % 4 == 3) {
                    auto response = http.Get(at("/media/subtitles/subtitles.vtt"));
                    // Either version is right, as a swap may fall at any moment, but a mixture of
                    // the two is not.
                    bool ok = response && response->status == 200 &&
                              (response->body == subtitlesA || response->body == subtitlesB);
                    (ok ? good : wrong)++;
                    continue;
                }
                std::size_t first = random() % MOVIE_SIZE;
                // Never reaches past the end: with `first` on the last byte, one byte is left and
                // the length is 1.
                std::size_t length = 1 + random() % std::min<std::size_t>(256 << 10, MOVIE_SIZE - first);
                std::string range;
                // The last two forms address the end of the movie, so `first` is moved to match
                // what they return. With first 1000 and length 500 the forms are
                // "bytes=1000-1499", "bytes=4193804-" and "bytes=-500"; the last two both mean
                // bytes 4193804 to 4194303.
                switch (random() % 3) {
                    case 0: range = "bytes=" + std::to_string(first) + "-" + std::to_string(first + length - 1); break;
                    case 1: range = "bytes=" + std::to_string(MOVIE_SIZE - length) + "-"; first = MOVIE_SIZE - length; break;
                    default: range = "bytes=-" + std::to_string(length); first = MOVIE_SIZE - length; break;
                }
                auto response = http.Get(at("/media/movie/movie.mp4"), {{"Range", range}});
                std::string contentRange = "bytes " + std::to_string(first) + "-" +
                                           std::to_string(first + length - 1) + "/" + std::to_string(MOVIE_SIZE);
                bool ok = response && response->status == 206 &&
                          response->get_header_value("Content-Range") == contentRange &&
                          response->body == movie.substr(first, length);
                (ok ? good : wrong)++;
            }
        });
    }
    for (std::size_t i = 2; i < threads.size(); ++i) {
        threads[i].join();
    }
    // Set only after the clients are joined, so swapping goes on throughout their requests;
    // joining the swapper before this would wait for the deadline.
    clientsDone = true;
    threads[0].join();
    threads[1].join();

    EXPECT_EQ(wrong, 0);
    // 50 * 8 + 5 * 6 = 430. Requests skipped because the deadline passed are missing from the sum,
    // so running out of time fails here too.
    EXPECT_EQ(good, CLIENTS * REQUESTS_PER_CLIENT + FAULT_ROUNDS * static_cast<int>(std::size(faults)));

    // Still serving, the stalled connections notwithstanding.
    auto after = test::clientFor(*server).Get(at("/media/movie/movie.mp4"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    EXPECT_EQ(after->body.size(), MOVIE_SIZE);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two 4 MiB strings.
    EXPECT_TRUE(after->body == movie);

    auto before = std::chrono::steady_clock::now();
    server->stop();
    // The `stalled` sockets are still held open on this side, so stopping must not wait for them
    // to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
}

}  // namespace
}  // namespace welmo
