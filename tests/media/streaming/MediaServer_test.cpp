/*
 * Sends HTTP requests to a real MediaServer on the loopback interface and checks statuses,
 * headers, byte ranges, path matching, shutdown and logging. The fixture starts a server for each
 * of its tests and writes a 1000-byte movie, but leaves the roles empty, so a test first sets a
 * file through content() and then asks for it under a path that carries the server's token.
 * httplib makes the ordinary requests; RawConnection is used where the exact bytes or the timing
 * matter, as with pipelined, half-sent or unread traffic. The token, lifecycle and deadline tests
 * build their own servers.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "media/streaming/HttpTestSupport.h"
#include "support/MediaFixtures.h"
#include "welmo/media/streaming/MediaServer.h"
#include "welmo/utils/Logging.h"

namespace welmo {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;

// The range tests spell out 1000 as the file size, so a change of length here means changing their
// expected headers too. Random content makes a slice taken from the wrong offset differ from the
// expected one.
const std::string MOVIE_BYTES = test::randomBytes(1000, 7);

class MediaServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp() keeps the test body from running, so the tests can use
        // _server without checking it.
        _server = test::startLoopbackServer();
        ASSERT_NE(_server, nullptr);
        test::writeFile(_dir / "Holiday.2019.mkv", MOVIE_BYTES);
    }

    // Changes made through this reference reach the running server, so the next request already
    // sees them.
    MediaContent& content() { return _server->mediaContent(); }
    // The path depends on the token of this server, which is new for each one, so it has to be
    // built at run time and cannot be a constant.
    std::string at(const std::string& path) const { return test::mediaPath(*_server, path); }
    httplib::Client client() { return test::clientFor(*_server); }

    // Declared before _server on purpose: members are destroyed in reverse order, so the server
    // goes away before the directory whose files it may still be sending.
    test::TempDir _dir;
    std::unique_ptr<MediaServer> _server;
};

// The path matches a route here but the role holds no file, which gives 410. That differs from a
// role whose file has vanished from disk, which gives 404 and does carry the CORS headers (see
// FileReplacedBetweenRequestsIsServedAfresh).
TEST_F(MediaServerTest, RoleWithoutFileAnswersGoneWithoutCorsHeaders) {
    auto http = client();
    for (const char* path : {"/media/movie/movie.mp4", "/media/subtitles/subtitles.vtt", "/media/thumbnail/thumbnail.png"}) {
        auto response = http.Get(at(path));
        ASSERT_TRUE(response) << path;
        EXPECT_EQ(response->status, 410) << path;
        EXPECT_EQ(response->body, "Resource no longer available.") << path;
        EXPECT_FALSE(response->has_header("Access-Control-Allow-Origin")) << path;
        EXPECT_FALSE(response->has_header("Access-Control-Expose-Headers")) << path;
    }
}

TEST_F(MediaServerTest, ServesTheCurrentMovieUnderAnyNameWithCorsAndWithoutLastModified) {
    content().setMovieFile(_dir / "Holiday.2019.mkv");
    auto http = client();
    // The name in the URL selects nothing: asking for other.avi still yields the .mkv file with
    // its own type. The last path adds a query, which must not take part in the match.
    for (const char* path : {"/media/movie/movie.mp4", "/media/movie/other.avi", "/media/movie/movie.mkv?x=1"}) {
        auto response = http.Get(at(path));
        ASSERT_TRUE(response) << path;
        EXPECT_EQ(response->status, 200) << path;
        EXPECT_EQ(response->body, MOVIE_BYTES) << path;
        EXPECT_EQ(response->get_header_value("Content-Type"), "video/x-matroska") << path;
        EXPECT_EQ(response->get_header_value("Content-Length"), "1000") << path;
        EXPECT_EQ(response->get_header_value("Accept-Ranges"), "bytes") << path;
        EXPECT_EQ(response->get_header_value("Access-Control-Allow-Origin"), "*") << path;
        EXPECT_EQ(response->get_header_value("Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS") << path;
        EXPECT_EQ(response->get_header_value("Access-Control-Allow-Headers"), "Content-Type, Range") << path;
        EXPECT_EQ(response->get_header_value("Access-Control-Expose-Headers"),
                  "Content-Length, Content-Range, Accept-Ranges")
            << path;
        EXPECT_FALSE(response->has_header("Last-Modified")) << path;
    }
}

TEST_F(MediaServerTest, AnswersByteRangesOfEachForm) {
    content().setMovieFile(_dir / "Holiday.2019.mkv");
    // The expected body is MOVIE_BYTES.substr(first, length). For a 416 the length is 0, which
    // makes the same checks demand an empty body and a Content-Length of 0.
    struct Case {
        const char* range;
        int status;
        const char* contentRange;  // empty: none expected
        std::size_t first;
        std::size_t length;
    };
    // Both ends of a range are inclusive, so 0-9 is ten bytes. A suffix counts from the end: -5
    // starts at 1000 - 5 = 995, and -5000 is longer than the file and so starts at 0. An end past
    // the file is pulled back to 999, but a start of 1000 is already one past the last byte and
    // cannot be satisfied; neither can -0, which asks for no bytes.
    const Case cases[] = {
        {"bytes=0-9", 206, "bytes 0-9/1000", 0, 10},
        {"bytes=500-500", 206, "bytes 500-500/1000", 500, 1},
        {"bytes=990-", 206, "bytes 990-999/1000", 990, 10},
        {"bytes=-5", 206, "bytes 995-999/1000", 995, 5},
        {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=995-5000", 206, "bytes 995-999/1000", 995, 5},
        {"bytes=1000-", 416, "bytes */1000", 0, 0},
        {"bytes=2000-3000", 416, "bytes */1000", 0, 0},
        {"bytes=-0", 416, "bytes */1000", 0, 0},
        {"bytes=0-1,5-6", 200, "", 0, 1000},  // several ranges: the whole file
        {"items=0-9", 200, "", 0, 1000},      // a unit we do not know is ignored
        {"x-frames=5-", 200, "", 0, 1000},    //
    };
    auto http = client();
    for (const auto& c : cases) {
        auto response = http.Get(at("/media/movie/movie.mkv"), {{"Range", c.range}});
        ASSERT_TRUE(response) << c.range;
        EXPECT_EQ(response->status, c.status) << c.range;
        // For an absent header get_header_value() returns an empty string, so the cases with ""
        // check that no Content-Range was sent.
        EXPECT_EQ(response->get_header_value("Content-Range"), c.contentRange) << c.range;
        EXPECT_EQ(response->body, MOVIE_BYTES.substr(c.first, c.length)) << c.range;
        EXPECT_EQ(response->get_header_value("Content-Length"), std::to_string(c.length)) << c.range;
        EXPECT_EQ(response->get_header_value("Accept-Ranges"), "bytes") << c.range;
        EXPECT_EQ(response->get_header_value("Access-Control-Allow-Origin"), "*") << c.range;
    }
    // A header the library itself rejects before routing still gets the route's header changes.
    auto malformed = http.Get(at("/media/movie/movie.mkv"), {{"Range", "bytes=abc"}});
    ASSERT_TRUE(malformed);
    EXPECT_EQ(malformed->status, 416);
    EXPECT_EQ(malformed->get_header_value("Access-Control-Allow-Origin"), "*");
}

// If-Range means "the part if my copy is still current, otherwise everything". With no matching
// validator the Range has to be dropped before it is judged: bytes=10-19 gives 200 with all 1000
// bytes, and bytes=5000-, whose start lies past the end, gives 200 where it would otherwise be a
// 416.
TEST_F(MediaServerTest, AnIfRangeAsksForTheWholeFile) {
    content().setMovieFile(_dir / "Holiday.2019.mkv");
    // No validator that we hand out could match, whatever form it takes.
    const char* validators[] = {"\"abc\"", "W/\"abc\"", "Sat, 19 Dec 2026 10:00:00 GMT"};
    auto http = client();
    for (const char* validator : validators) {
        auto response = http.Get(at("/media/movie/movie.mkv"), {{"Range", "bytes=10-19"}, {"If-Range", validator}});
        ASSERT_TRUE(response) << validator;
        EXPECT_EQ(response->status, 200) << validator;
        EXPECT_FALSE(response->has_header("Content-Range")) << validator;
        EXPECT_EQ(response->body, MOVIE_BYTES) << validator;
    }
    // An unsatisfiable range under an If-Range: the whole file too.
    auto past = http.Get(at("/media/movie/movie.mkv"), {{"Range", "bytes=5000-"}, {"If-Range", "\"abc\""}});
    ASSERT_TRUE(past);
    EXPECT_EQ(past->status, 200);
    EXPECT_EQ(past->body, MOVIE_BYTES);
}

TEST_F(MediaServerTest, PreflightOfEachRouteIsAllowedWithRange) {
    // A GET on those two empty roles would be answered with 410, so this also shows that the
    // preflight answer does not depend on a file being there.
    content().setMovieFile(_dir / "Holiday.2019.mkv");  // the subtitles and thumbnail roles stay empty
    for (const char* path : {"/media/movie/movie.mkv", "/media/subtitles/subtitles.vtt", "/media/thumbnail/thumbnail.png"}) {
        RawConnection connection(_server->port());
        ASSERT_TRUE(connection.send("OPTIONS " + at(path) +
                                    " HTTP/1.1\r\nHost: t\r\nOrigin: http://receiver.example\r\n"
                                    "Access-Control-Request-Method: GET\r\nAccess-Control-Request-Headers: range\r\n"
                                    "Connection: close\r\n\r\n"));
        std::string answer = connection.receiveAll(10s);
        EXPECT_EQ(answer.rfind("HTTP/1.1 204", 0), 0u) << path << "\n" << answer;
        EXPECT_NE(answer.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find("Access-Control-Allow-Methods: GET, HEAD, OPTIONS\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find("Access-Control-Allow-Headers: Content-Type, Range\r\n"), std::string::npos) << answer;
        EXPECT_NE(answer.find("Access-Control-Max-Age: 86400\r\n"), std::string::npos) << answer;
        // The offset of 4 steps over the blank line that ends the headers; a 204 must have nothing
        // after it.
        EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "") << answer;
    }
    // Off the routes, a preflight finds nothing either.
    auto http = client();
    // The first path is a real route without the token, the second has the token but names a role
    // that does not exist.
    for (const std::string& path : {std::string("/media/movie/movie.mkv"), at("/media/film/movie.mkv")}) {
        auto response = http.Options(path);
        ASSERT_TRUE(response) << path;
        EXPECT_EQ(response->status, 404) << path;
        EXPECT_FALSE(response->has_header("Access-Control-Allow-Origin")) << path;
    }
}

TEST_F(MediaServerTest, APathThatIsNoRegularFileIsNotFoundAtOnce) {
    // Nobody ever writes to the FIFO: opening it for reading the usual way would block for good.
    ASSERT_EQ(::mkfifo((_dir / "fifo.mkv").c_str(), 0600), 0);
    // A directory can be opened for reading without an error on Linux, so a successful open alone
    // would not tell it from a file.
    std::filesystem::create_directory(_dir / "folder.mkv");
    auto http = client();
    for (const char* name : {"fifo.mkv", "folder.mkv"}) {
        // Neither name is refused when it is set; it is the request that has to find out what the
        // path is.
        content().setMovieFile(_dir / name);
        for (const char* method : {"GET", "HEAD"}) {
            auto response = std::string(method) == "GET" ? http.Get(at("/media/movie/movie.mkv"))
                                                         : http.Head(at("/media/movie/movie.mkv"));
            ASSERT_TRUE(response) << name << " " << method;
            EXPECT_EQ(response->status, 404) << name << " " << method;
            EXPECT_EQ(response->body, "") << name << " " << method;
        }
    }
    // After the four refused requests a regular file must still be served, so none of them may
    // have left the server stuck.
    content().setMovieFile(_dir / "Holiday.2019.mkv");
    auto after = http.Get(at("/media/movie/movie.mkv"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->body, MOVIE_BYTES);
}

TEST_F(MediaServerTest, HeadSendsTheHeadersAndNoBody) {
    content().setMovieFile(_dir / "Holiday.2019.mkv");
    RawConnection connection(_server->port());
    ASSERT_TRUE(connection.connected());
    // Pipelined on one connection: a body after either HEAD answer would show up in front of the
    // next status line.
    ASSERT_TRUE(connection.send("HEAD " + at("/media/movie/movie.mkv") + " HTTP/1.1\r\nHost: t\r\n\r\n"
                                "HEAD " + at("/media/movie/movie.mkv") + " HTTP/1.1\r\nHost: t\r\nRange: bytes=10-19\r\n\r\n"
                                "GET /none HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    std::string answers = connection.receiveAll(10s);
    auto first = answers.find("\r\n\r\n");
    ASSERT_NE(first, std::string::npos) << answers;
    auto second = answers.find("\r\n\r\n", first + 4);
    ASSERT_NE(second, std::string::npos) << answers;
    // The first header block ends at `first`, and the next answer has to start four characters
    // later, right behind the blank line. If the first block ended at 300, the second answer would
    // start at 304; a body sent by mistake would sit there instead. The checks with rfind(text, 0)
    // look only at position 0, so they mean "starts with" and would fail.
    std::string head = answers.substr(0, first);
    std::string rangedHead = answers.substr(first + 4, second - first - 4);
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Length: 1000"), std::string::npos) << head;
    EXPECT_NE(head.find("Accept-Ranges: bytes"), std::string::npos) << head;
    EXPECT_EQ(rangedHead.rfind("HTTP/1.1 206", 0), 0u) << rangedHead;
    EXPECT_NE(rangedHead.find("Content-Range: bytes 10-19/1000"), std::string::npos) << rangedHead;
    EXPECT_NE(rangedHead.find("Content-Length: 10"), std::string::npos) << rangedHead;
    // The third request is off the routes, so its status line marks the spot where a body after
    // the ranged HEAD would appear. It also asks for the close that ends the reading.
    EXPECT_EQ(answers.substr(second + 4).rfind("HTTP/1.1 404", 0), 0u) << answers;
}

TEST_F(MediaServerTest, ContentTypeComesFromTheServedFilesExtension) {
    struct Case {
        const char* fileName;
        const char* type;
    };
    // b.MKV shows that the case of the extension does not matter, and noextension shows the
    // fallback type.
    const Case cases[] = {
        {"a.mp4", "video/mp4"},        {"b.MKV", "video/x-matroska"},       {"c.webm", "video/webm"},
        {"d.avi", "video/x-msvideo"},  {"e.vtt", "text/vtt; charset=utf-8"}, {"f.png", "image/png"},
        {"g.jpg", "image/jpeg"},       {"h.jpeg", "image/jpeg"},            {"noextension", "application/octet-stream"},
    };
    auto http = client();
    for (const auto& c : cases) {
        test::writeFile(_dir / c.fileName, "x");
        // One role serves for all the types, videos included, because the type follows the file's
        // extension and neither the role nor the .png in the requested path.
        content().setThumbnailFile(_dir / c.fileName);
        auto response = http.Head(at("/media/thumbnail/thumbnail.png"));
        ASSERT_TRUE(response) << c.fileName;
        EXPECT_EQ(response->status, 200) << c.fileName;
        EXPECT_EQ(response->get_header_value("Content-Type"), c.type) << c.fileName;
    }
}

TEST_F(MediaServerTest, NothingOutsideTheThreeRoutesIsServed) {
    content().setMovieFile(_dir / "Holiday.2019.mkv");
    // Placed beside the movie, so that a path which managed to step out of the route would have
    // something to find.
    test::writeFile(_dir / "secret.txt", "secret");
    const std::string token = _server->token();
    std::string guessed = token;
    // Picks a hex digit that surely differs from the present one: an 'a' becomes 'b', anything
    // else becomes 'a'. The guess keeps the right length and alphabet and is wrong in one place
    // only.
    guessed[0] = guessed[0] == 'a' ? 'b' : 'a';
    std::string upper = token;
    // The parameter is unsigned char because toupper() is undefined for negative values other than
    // EOF, which a plain char can hold.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // The token has to match as one whole first segment: 31 of its 32 characters, one character
    // too many, or the full token behind another segment are all refused.
    const std::string paths[] = {
        "/",
        at("/media/movie/movie"),                // no dot in the last segment
        at("/media/movie/dir/movie.mp4"),        // more segments
        at("/media/movie/"),                     //
        at("/media/film/movie.mp4"),             // another prefix
        at("/media/movie/../secret.txt"),        //
        at("/media/movie/..%2Fsecret.txt"),      // decoded to a second segment
        at("/media/movie/%2E%2E%2Fsecret.txt"),  //
        "/media/movie/movie.mkv",                // the right route without the token
        "/" + guessed + "/media/movie/movie.mkv",
        "/" + token.substr(0, 31) + "/media/movie/movie.mkv",
        "/" + token + "0/media/movie/movie.mkv",
        "/x/" + token + "/media/movie/movie.mkv",
        "/media/" + token + "/movie/movie.mkv",
        "/" + token,
        "/" + token + "/",
    };
    // A token that happens to consist of digits alone is unchanged by upper-casing and would be
    // served, so the request is only made when the two differ.
    if (upper != token) {  // hex digits only: the same letters in upper case are another token
        EXPECT_EQ(client().Get("/" + upper + "/media/movie/movie.mkv")->status, 404);
    }
    for (const auto& path : paths) {
        // A raw connection sends the path exactly as written; a client library might encode or
        // tidy up the ../ and %2F sequences first.
        RawConnection connection(_server->port());
        ASSERT_TRUE(connection.connected());
        ASSERT_TRUE(connection.send("GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
        std::string answer = connection.receiveAll(5s);
        EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << path << "\n" << answer;
        // Besides the file's content this catches an error answer that repeats the requested path,
        // since some of the paths contain the word too.
        EXPECT_EQ(answer.find("secret"), std::string::npos) << path;
        EXPECT_EQ(answer.find(MOVIE_BYTES.substr(0, 16)), std::string::npos) << path;
        EXPECT_EQ(answer.find("Access-Control-Allow-Origin"), std::string::npos) << path;
    }
}

TEST(MediaServerToken, IsSixteenRandomBytesInHexAndNewForEachServer) {
    std::set<std::string> tokens;
    for (int i = 0; i < 8; ++i) {
        // The server is never started: the token is there from construction on. Sixteen bytes at
        // two hex digits each give the 32 characters, and the set ends up with eight entries only
        // if no token repeats.
        MediaServer server("127.0.0.1", chooseFreePort());
        const std::string& token = server.token();
        EXPECT_EQ(token.size(), 32u) << token;
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
        tokens.insert(token);
    }
    EXPECT_EQ(tokens.size(), 8u);
}

TEST_F(MediaServerTest, FileReplacedBetweenRequestsIsServedAfresh) {
    auto http = client();
    content().setMovieFile(_dir / "Holiday.2019.mkv");
    std::string firstUrl = _server->movieUrl().value();
    auto first = http.Get(at("/media/movie/movie.mkv"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, MOVIE_BYTES);

    // Another file in the role: new bytes, new type, a URL with the new extension on the same address.
    test::writeFile(_dir / "movie.mp4", "processed");
    content().setMovieFile(_dir / "movie.mp4");
    std::string secondUrl = _server->movieUrl().value();
    // Cutting the last three characters removes "mkv" and "mp4" and leaves ".../movie." on both
    // sides, so host, port, token and route must all have stayed the same.
    EXPECT_EQ(firstUrl.substr(0, firstUrl.size() - 3), secondUrl.substr(0, secondUrl.size() - 3));
    EXPECT_EQ(secondUrl.substr(secondUrl.size() - 4), ".mp4");
    // Still asks under the old .mkv name: a receiver holding the earlier URL gets the new file,
    // with the new file's type.
    auto second = http.Get(at("/media/movie/movie.mkv"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "processed");
    EXPECT_EQ(second->get_header_value("Content-Type"), "video/mp4");

    // The same path rewritten with another length.
    test::writeFile(_dir / "movie.mp4", "processed again");
    // The content grew from 9 to 15 bytes with no new call to setMovieFile(), so a size remembered
    // from the earlier request would cut this body short.
    auto third = http.Get(at("/media/movie/movie.mp4"));
    ASSERT_TRUE(third);
    EXPECT_EQ(third->body, "processed again");

    // The file gone: the not-found answer still carries the route's header changes.
    std::filesystem::remove(_dir / "movie.mp4");
    // The role still names the deleted path, hence 404; the 410 is for a role that has been given
    // no file.
    auto gone = http.Get(at("/media/movie/movie.mp4"));
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
    EXPECT_EQ(gone->get_header_value("Access-Control-Allow-Origin"), "*");
    EXPECT_FALSE(gone->has_header("Last-Modified"));
}

TEST_F(MediaServerTest, UrlsFollowTheCurrentFiles) {
    const std::string base = "http://127.0.0.1:" + std::to_string(_server->port());
    EXPECT_FALSE(_server->movieUrl());
    EXPECT_FALSE(_server->subtitleUrl());
    EXPECT_FALSE(_server->thumbnailUrl());

    content().setMovieFile(_dir / "Holiday.2019.mkv");
    // Neither this file nor the icon exists on disk. A URL is made from the configured path alone,
    // and whether the file can be served shows only on request.
    content().setSubtitlesFile(_dir / "subtitles.vtt");
    content().setThumbnailFile(_dir / "appicon.png");
    EXPECT_EQ(_server->movieUrl(), base + at("/media/movie/movie.mkv"));
    EXPECT_EQ(_server->subtitleUrl(), base + at("/media/subtitles/subtitles.vtt"));
    // Only the extension is taken from the file: appicon.png becomes thumbnail.png, so the file's
    // own name does not show in the URL.
    EXPECT_EQ(_server->thumbnailUrl(), base + at("/media/thumbnail/thumbnail.png"));

    // A file without an extension: a URL ending in a bare dot, which the route serves.
    test::writeFile(_dir / "movie", MOVIE_BYTES);
    content().setMovieFile(_dir / "movie");
    EXPECT_EQ(_server->movieUrl(), base + at("/media/movie/movie."));
    auto response = client().Get(at("/media/movie/movie."));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, MOVIE_BYTES);

    content().setSubtitlesFile(std::nullopt);
    EXPECT_FALSE(_server->subtitleUrl());
}

TEST_F(MediaServerTest, StreamsFilesBeyondFourGiBFromDisk) {
    // Sparse: 5 GiB of size, a marker past the 4 GiB mark, nearly nothing on disk.
    const uint64_t size = 5ull << 30;
    // 4 GiB + 512 MiB = 4831838208. An offset squeezed into 32 bits would wrap to 536870912, which
    // lies in the hole and reads as zeros, so the marker would not be found.
    const uint64_t markerAt = (4ull << 30) + (512ull << 20);
    {
        // The inner block closes the stream, and so flushes it, before the server opens the file.
        // Seeking past the end and writing leaves a hole that reads as zeros, and the single byte
        // at size - 1 fixes the length at exactly `size`.
        std::ofstream out(_dir / "big.mp4", std::ios::binary);
        out.seekp(static_cast<std::streamoff>(markerAt));
        out << "MARKER42";
        out.seekp(static_cast<std::streamoff>(size - 1));
        out.put('!');
    }
    content().setMovieFile(_dir / "big.mp4");
    auto http = client();
    auto head = http.Head(at("/media/movie/movie.mp4"));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(size));

    // The end is inclusive, so adding 7 covers the 8 characters of MARKER42.
    std::string range = "bytes=" + std::to_string(markerAt) + "-" + std::to_string(markerAt + 7);
    auto marker = http.Get(at("/media/movie/movie.mp4"), {{"Range", range}});
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->status, 206);
    EXPECT_EQ(marker->body, "MARKER42");
    EXPECT_EQ(marker->get_header_value("Content-Range"),
              "bytes " + std::to_string(markerAt) + "-" + std::to_string(markerAt + 7) + "/" + std::to_string(size));

    auto tail = http.Get(at("/media/movie/movie.mp4"), {{"Range", "bytes=-2"}});
    ASSERT_TRUE(tail);
    // The last two bytes are a zero from the hole and the '!'. The explicit length is needed
    // because a string built from the literal alone would end at the leading zero.
    EXPECT_EQ(tail->body, std::string("\0!", 2));
}

TEST_F(MediaServerTest, LongTransfersHoldUpNeitherOtherRequestsNorStop) {
    {
        // One byte behind 4 GiB of hole: far more than socket buffers take, so a transfer nobody
        // reads stays unfinished for as long as the test holds its connection.
        std::ofstream out(_dir / "big.mp4", std::ios::binary);
        out.seekp(static_cast<std::streamoff>(1ull << 32));
        out.put('!');
    }
    content().setMovieFile(_dir / "big.mp4");
    test::writeFile(_dir / "s.vtt", "WEBVTT\n\n");
    content().setSubtitlesFile(_dir / "s.vtt");

    // Transfers nobody reads, an idle kept-alive connection and a request cut off half-way.
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 10; ++i) {
        auto& connection = held.emplace_back(std::make_unique<RawConnection>(_server->port()));
        ASSERT_TRUE(connection->connected());
        ASSERT_TRUE(connection->send("GET " + at("/media/movie/movie.mp4") + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    }
    // This reference points into the vector, and the next emplace_back may move the elements, so
    // it must not be used beyond that point.
    auto& idle = held.emplace_back(std::make_unique<RawConnection>(_server->port()));
    ASSERT_TRUE(idle->send("GET " + at("/media/subtitles/subtitles.vtt") + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    EXPECT_NE(idle->receiveAll(5s, 1).size(), 0u);  // served, now idle on keep-alive
    auto& half = held.emplace_back(std::make_unique<RawConnection>(_server->port()));
    ASSERT_TRUE(half->send("GET " + at("/media/movie/movie.mp4") + " HTTP/1.1\r\nHost:"));

    // Goes over a new connection while the twelve above are still open; a server that let unread
    // transfers use up its capacity would not answer here.
    auto subtitles = client().Get(at("/media/subtitles/subtitles.vtt"));
    ASSERT_TRUE(subtitles);
    EXPECT_EQ(subtitles->body, "WEBVTT\n\n");

    auto before = std::chrono::steady_clock::now();
    _server->stop();
    auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, 1500ms);  // the library alone would wait out its 5 s keep-alive and read timeouts
    // Keeping the connections open until now matters: stop() has to end them from the server's
    // side, even those in the middle of a send or of reading a request.
    for (const auto& connection : held) {
        EXPECT_TRUE(connection->closedByPeer(2s));
    }
    EXPECT_FALSE(RawConnection(_server->port()).connected());
    _server->stop();  // a second stop does nothing
}

TEST_F(MediaServerTest, FileCutShortWhileSentEndsOnlyThatTransfer) {
    // 32 MiB, so that the server is still sending when the file shrinks. With a small file the
    // whole answer could already be in the socket buffers.
    const std::string bytes = test::randomBytes(32 << 20, 3);
    test::writeFile(_dir / "movie.mp4", bytes);
    content().setMovieFile(_dir / "movie.mp4");
    RawConnection connection(_server->port());
    ASSERT_TRUE(connection.send("GET " + at("/media/movie/movie.mp4") + " HTTP/1.1\r\nHost: t\r\n\r\n"));
    // Waits for the first bytes, so the file is cut only after the answer has begun and its
    // headers are on their way.
    ASSERT_FALSE(connection.receiveAll(5s, 1).empty());
    std::filesystem::resize_file(_dir / "movie.mp4", 1 << 20);  // the transcoder rewriting it in place

    // The limit of 64 MiB lies above the full answer, so a short result comes from the server and
    // not from this call. A length that can no longer be met leaves closing the connection as the
    // way to tell the client.
    std::string rest = connection.receiveAll(20s, 64 << 20);
    EXPECT_TRUE(connection.closedByPeer(5s));
    EXPECT_LT(rest.size(), bytes.size());

    auto next = client().Get(at("/media/movie/movie.mp4"));
    ASSERT_TRUE(next);
    // The file is now 1 MiB long, and a fresh request gets just that as a complete answer.
    EXPECT_EQ(next->body, bytes.substr(0, 1 << 20));
}

TEST(MediaServerLifecycle, StopWithoutStartAndBeforeTheLoopRuns) {
    // Stopping a server that was never started has to return, and so does doing it again.
    MediaServer unstarted("127.0.0.1", chooseFreePort());
    unstarted.stop();
    unstarted.stop();

    // Whether stop() arrives before or after the server's own thread gets going is a matter of
    // timing, so it is tried twenty times, each with a new server.
    for (int i = 0; i < 20; ++i) {
        MediaServer immediate("127.0.0.1", chooseFreePort());
        immediate.start();
        auto before = std::chrono::steady_clock::now();
        immediate.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
    }
}

TEST(MediaServerLimits, ARequestSentAByteAtATimeIsCutAtItsDeadline) {
    test::TempDir dir;
    test::writeFile(dir / "movie.mkv", MOVIE_BYTES);
    ConnectionLimits limits;
    // Only this limit is changed; the others keep their defaults.
    limits.requestDeadline = 1s;
    MediaServer server("127.0.0.1", chooseFreePort(), limits);
    server.mediaContent().setMovieFile(dir / "movie.mkv");
    server.start();
    ASSERT_TRUE(server.waitUntilListening(5000));
    const std::string path = test::mediaPath(server, "/media/movie/movie.mkv");

    // A byte every 100 ms never leaves the connection idle for the read timeout; the whole
    // request would take over 40 s.
    RawConnection dripper(server.port());
    ASSERT_TRUE(dripper.connected());
    // No blank line ends this request, so it stays incomplete however much of it is sent.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(400, 'a');
    bool cut = false;
    for (std::size_t i = 0; i < request.size() && !cut; ++i) {
        // closedByPeer() doubles as the pause between two bytes. With a deadline of 1 s the cut
        // should come after about ten rounds; a failed send is the other sign of it.
        cut = !dripper.send(request.substr(i, 1)) || dripper.closedByPeer(100ms);
    }
    EXPECT_TRUE(cut);

    // Requests that arrive whole are served, also on one connection one after the other.
    RawConnection normal(server.port());
    ASSERT_TRUE(normal.send("GET " + path + " HTTP/1.1\r\nHost: t\r\nRange: bytes=0-9\r\n\r\n"));
    std::string first = normal.receiveAll(10s, 1);
    // Sent once the first answer has begun to arrive, on the same connection, which the first
    // request left open by not asking for a close.
    ASSERT_TRUE(normal.send("GET " + path + " HTTP/1.1\r\nHost: t\r\nRange: bytes=10-19\r\nConnection: close\r\n\r\n"));
    std::string answers = first + normal.receiveAll(10s);
    EXPECT_EQ(answers.rfind("HTTP/1.1 206", 0), 0u) << answers;
    // The ten bytes of the first range must be followed directly by the next status line, with
    // nothing lost or added between the answers.
    EXPECT_NE(answers.find("\r\n\r\n" + MOVIE_BYTES.substr(0, 10) + "HTTP/1.1 206"), std::string::npos) << answers;
    EXPECT_EQ(answers.substr(answers.size() - 10), MOVIE_BYTES.substr(10, 10));
    auto response = test::clientFor(server).Get(path);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->body, MOVIE_BYTES);
}

TEST_F(MediaServerTest, RequestsAreLoggedUnderTheRequestHandler) {
    logging::configure(_dir / "welmo.log", false);
    content().setMovieFile(_dir / "Holiday.2019.mkv");
    auto http = client();
    ASSERT_TRUE(http.Get(at("/media/movie/movie.mkv"), {{"Range", "bytes=0-9"}}));
    ASSERT_TRUE(http.Get("/nowhere"));
    // The order matters: the server is stopped first so that no request is still writing to the
    // log when it is reset, and the file is read after both.
    _server->stop();
    logging::reset();

    std::string log = test::readWholeFile(_dir / "welmo.log");
    EXPECT_NE(log.find("[INFO    ][RequestHandler:(0x"), std::string::npos) << log;
    // The numbers behind the request line are the status and the body size: bytes=0-9 is ten
    // bytes.
    EXPECT_NE(log.find("\"GET " + at("/media/movie/movie.mkv") + " HTTP/1.1\" 206 10"), std::string::npos) << log;
    EXPECT_NE(log.find("\"GET /nowhere HTTP/1.1\" 404"), std::string::npos) << log;
    // The unknown path leaves two records, the ordinary request line and an error with the code
    // and its message.
    EXPECT_NE(log.find("[ERROR   ][RequestHandler:(0x"), std::string::npos) << log;
    EXPECT_NE(log.find("code 404, message Not Found"), std::string::npos) << log;
    EXPECT_EQ(log.find("MediaServer:"), std::string::npos) << log;
}

}  // namespace
}  // namespace welmo
