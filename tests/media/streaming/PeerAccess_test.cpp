/*
 * Checks whom a MediaServer answers once allowPeer() has named a device, and that a crowd of slow
 * connections from one address cannot keep another address waiting. Server and clients run in
 * separate network namespaces, so requests arrive from truly different source addresses. SetUp()
 * builds the namespaces and links, a test then calls startServer(), and only after that may it use
 * get() or at(), which need the server. Where namespaces are not available the fixture's tests are
 * skipped; the test of address parsing needs none.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "media/streaming/HttpTestSupport.h"
#include "support/MediaFixtures.h"
#include "support/fakecast/NetnsLab.h"
#include "welmo/media/streaming/MediaServer.h"

namespace welmo {
namespace {

using namespace std::chrono_literals;
using fakecast::NetnsLab;

// This computer ("desk") with two interfaces: the TV on 10.91.1.0/24, where the server listens,
// and another computer ("laptop") on 10.91.2.0/24, routed through the desk.
constexpr const char* DESK = "10.91.1.1";
// Both the laptop's gateway and a second address of the desk itself, which must count as this
// computer.
constexpr const char* DESK_SECOND = "10.91.2.1";
constexpr const char* TV = "10.91.1.2";
constexpr const char* LAPTOP = "10.91.2.2";

// A TCP connection from `source` to `host`:`port`, made on the calling thread (so in its
// namespace); -1 when it failed.
int connectFrom(const std::string& source, const std::string& host, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &remote.sin_addr);
    // Binding before connecting fixes the source address the server sees, which is what it judges
    // a peer by. The local port stays 0, so the kernel picks a free one.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends `request` from `source` and returns everything answered until the server closes.
std::string exchange(const std::string& source, int port, const std::string& request) {
    int fd = connectFrom(source, DESK, port);
    if (fd < 0) {
        return "connect failed";
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[65536];
    // Reading ends when the server closes, so the request should ask for "Connection: close"; on a
    // connection kept alive this would wait out the full 20 s.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd entry{fd, POLLIN, 0};
        // Waits at most 200 ms at a time so that the deadline is looked at regularly. A timeout
        // and an interrupted call both just go round again.
        if (::poll(&entry, 1, 200) <= 0) {
            continue;
        }
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// Text without a line break comes back whole, since find() then yields npos; a "connect failed"
// from exchange() thus appears in the failed comparison.
std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

class PeerAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        _desk = _lab.addNamespace("desk");
        _tv = _lab.addNamespace("tv");
        _laptop = _lab.addNamespace("lap");
        _lab.link(_desk, DESK, _tv, TV);
        _lab.link(_desk, DESK_SECOND, _laptop, LAPTOP);
        // The server's address is outside the laptop's own network, so the laptop needs a route
        // through the desk to reach it at all.
        if (!_lab.ok() ||
            std::system(("ip -n " + _laptop + " route add 10.91.1.0/24 via " + DESK_SECOND + " >/dev/null 2>&1").c_str()) !=
                0) {
            GTEST_SKIP() << "network namespaces are not available (needs root and ip): " << _lab.error();
        }
        test::writeFile(_dir / "movie.mkv", MOVIE);
        test::writeFile(_dir / "subtitles.vtt", "WEBVTT\n\n");
        test::writeFile(_dir / "appicon.png", "PNG");
    }

    void TearDown() override {
        // Runs after a skipped SetUp() as well, when no server has been made.
        if (_server) {
            _server->stop();
        }
    }

    // The server in the desk's namespace; its threads stay there.
    void startServer(ConnectionLimits limits = {}) {
        NetnsLab::runIn(_desk, [&] {
            // The port is chosen inside the namespace too, because each namespace has its own set
            // of ports in use.
            _server = std::make_unique<MediaServer>(DESK, chooseFreePort(), limits);
            _server->mediaContent().setMovieFile(_dir / "movie.mkv");
            _server->mediaContent().setSubtitlesFile(_dir / "subtitles.vtt");
            _server->mediaContent().setThumbnailFile(_dir / "appicon.png");
            _server->start();
            if (!_server->waitUntilListening(5000)) {
                // Throws because an ASSERT would only leave the lambda, and the test would carry
                // on with a server that does not listen.
                throw std::runtime_error("the server does not listen");
            }
        });
    }

    std::string get(const std::string& ns, const std::string& source, const std::string& path,
                    const std::string& method = "GET") {
        std::string answer;
        NetnsLab::runIn(ns, [&] {
            answer = exchange(source, _server->port(),
                              method + " " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        });
        return answer;
    }

    std::string at(const std::string& path) const { return test::mediaPath(*_server, path); }

    const std::string MOVIE = test::randomBytes(4000, 11);
    NetnsLab _lab;
    std::string _desk, _tv, _laptop;
    test::TempDir _dir;
    // Last in the class and so destroyed first, before the files and the namespaces it works with.
    std::unique_ptr<MediaServer> _server;
};

TEST_F(PeerAccessTest, WhileADeviceIsConnectedOnlyItAndThisComputerAreAnswered) {
    startServer();
    const std::string routes[] = {at("/media/movie/movie.mkv"), at("/media/subtitles/subtitles.vtt"),
                                  at("/media/thumbnail/thumbnail.png")};
    // No device yet: whoever has the URLs is answered.
    for (const auto& path : routes) {
        EXPECT_EQ(statusLine(get(_laptop, LAPTOP, path)), "HTTP/1.1 200 OK") << path;
    }

    // From here on the laptop's requests, which were answered a moment ago, have to be refused.
    _server->allowPeer(TV);
    struct Case {
        const std::string& ns;
        const char* source;
        const char* status;
    };
    const Case cases[] = {
        {_tv, TV, "HTTP/1.1 200 OK"},
        {_desk, DESK, "HTTP/1.1 200 OK"},         // the local preview
        {_desk, DESK_SECOND, "HTTP/1.1 200 OK"},  // this computer by its other interface
        {_desk, "127.0.0.1", "HTTP/1.1 200 OK"},  // loopback
        {_laptop, LAPTOP, "HTTP/1.1 403 Forbidden"},
    };
    for (const auto& c : cases) {
        for (const auto& path : routes) {
            for (const char* method : {"GET", "HEAD", "OPTIONS"}) {
                std::string answer = get(c.ns, c.source, path, method);
                // An allowed OPTIONS is a preflight and gets 204 where GET and HEAD get 200. A
                // refused peer gets 403 whatever the method.
                std::string expected = std::string(method) == "OPTIONS" && std::string(c.status).find("200") != std::string::npos
                                           ? "HTTP/1.1 204 No Content"
                                           : c.status;
                EXPECT_EQ(statusLine(answer), expected) << c.source << " " << method << " " << path << "\n" << answer;
                if (std::string(c.status).find("403") != std::string::npos) {
                    // The refusal must reveal nothing about the file: no body, no size through
                    // Content-Range and no video type.
                    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "") << c.source << " " << path;
                    EXPECT_EQ(answer.find("\r\nContent-Range:"), std::string::npos) << answer;
                    EXPECT_EQ(answer.find("video/"), std::string::npos) << answer;
                }
            }
        }
    }
    std::string whole = get(_tv, TV, at("/media/movie/movie.mkv"));
    EXPECT_EQ(whole.substr(whole.find("\r\n\r\n") + 4), MOVIE);

    // A guessed path is not found, even by the device itself.
    for (const char* path : {"/media/movie/movie.mkv",
                                    "/00000000000000000000000000000000/media/movie/movie.mkv"}) {
        // The laptop gets 404 here and not its usual 403, so a wrong path is answered alike
        // whoever asks, and the answer does not tell who is allowed.
        EXPECT_EQ(statusLine(get(_tv, TV, path)), "HTTP/1.1 404 Not Found") << path;
        EXPECT_EQ(statusLine(get(_laptop, LAPTOP, path)), "HTTP/1.1 404 Not Found") << path;
    }

    // Another device in its place; then none, and anyone with the URLs is answered again.
    _server->clearPeers();
    _server->allowPeer(LAPTOP);
    EXPECT_EQ(statusLine(get(_laptop, LAPTOP, routes[0])), "HTTP/1.1 200 OK");
    EXPECT_EQ(statusLine(get(_tv, TV, routes[0])), "HTTP/1.1 403 Forbidden");
    _server->clearPeers();
    EXPECT_EQ(statusLine(get(_tv, TV, routes[0])), "HTTP/1.1 200 OK");
}

TEST(PeerAddresses, OnlyNumericAddressesCanBeAllowed) {
    MediaServer server("127.0.0.1", chooseFreePort());
    // Plain IPv4, IPv4 written as IPv6, and IPv6 itself.
    for (const char* address : {"10.0.0.5", "::ffff:10.0.0.5", "fe80::1"}) {
        EXPECT_NO_THROW(server.allowPeer(address)) << address;
    }
    // "10.0.0" is worth its place: inet_aton() takes such short forms as an address, so a parser
    // built on it would let this through.
    for (const char* address : {"", "tv.local", "10.0.0", "10.0.0.5:8009"}) {
        EXPECT_THROW(server.allowPeer(address), std::invalid_argument) << address;
    }
}

// 200 connections from the laptop that send their request a byte at a time, without end.
class Drippers {
public:
    Drippers(const std::string& ns, int port, int count) {
        NetnsLab::runIn(ns, [&] {
            for (int i = 0; i < count; ++i) {
                // A failed connection is stored as -1, which allConnected() reports and the
                // destructor leaves alone.
                _fds.push_back(connectFrom(LAPTOP, DESK, port));
            }
        });
        // Started only once _fds is complete. The vector is not changed after that, so both
        // threads can read it without a lock. The sockets keep the namespace they were made in, so
        // this thread need not run there.
        _thread = std::thread([this] {
            // There is no line end in it, so the request is never complete. At one byte every half
            // second its 4005 bytes last over half an hour, far longer than the test.
            const std::string request = "GET /" + std::string(4000, 'a');
            for (std::size_t at = 0; at < request.size() && !_stop; ++at) {
                for (int fd : _fds) {
                    ::send(fd, &request[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                }
                // Ten naps of 50 ms make the half second, cut up so that the destructor does not
                // wait long for the thread.
                for (int i = 0; i < 10 && !_stop; ++i) {
                    std::this_thread::sleep_for(50ms);
                }
            }
        });
    }
    ~Drippers() {
        _stop = true;
        // Joined before the sockets are closed; otherwise the thread could send on a descriptor
        // that is closed or already reused.
        _thread.join();
        for (int fd : _fds) {
            if (fd >= 0) ::close(fd);
        }
    }

    bool allConnected() const {
        return std::all_of(_fds.begin(), _fds.end(), [](int fd) { return fd >= 0; });
    }

    // Connections the server has closed so far.
    std::size_t closedByServer() const {
        std::size_t closed = 0;
        for (int fd : _fds) {
            char byte;
            // A result of 0 means the server closed, and EAGAIN means open with nothing to read;
            // other errors, such as a reset, count as closed. MSG_PEEK takes nothing out, so the
            // count can be repeated.
            ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                ++closed;
            }
        }
        return closed;
    }

    std::size_t size() const { return _fds.size(); }

private:
    std::vector<int> _fds;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

TEST_F(PeerAccessTest, TwoHundredDrippingConnectionsDoNotHoldUpTheReceiver) {
    // A deadline far beyond the test's waits: the server must make room for the TV without
    // cutting a single dripper it has taken in.
    ConnectionLimits limits;
    limits.requestDeadline = 120s;
    startServer(limits);
    _server->allowPeer(TV);

    Drippers drippers(_laptop, _server->port(), 200);
    ASSERT_TRUE(drippers.allConnected());
    // The server closes what the laptop holds beyond its bound at once; wait for that.
    const std::size_t refused = drippers.size() - limits.connectionsPerAddress;
    auto until = std::chrono::steady_clock::now() + 60s;
    while (drippers.closedByServer() < refused && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
    }
    // Exactly this many: a higher count would mean that connections already let in were cut as
    // well.
    ASSERT_EQ(drippers.closedByServer(), refused);

    std::string answer;
    NetnsLab::runIn(_tv, [&] {
        int fd = connectFrom(TV, DESK, _server->port());
        // On failure this leaves only the lambda; the answer then stays empty and the check of the
        // status line below fails too.
        ASSERT_GE(fd, 0);
        std::string request = "GET " + at("/media/movie/movie.mkv") +
                              " HTTP/1.1\r\nHost: t\r\nRange: bytes=100-199\r\nConnection: close\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[65536];
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, 200) <= 0) continue;
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
    });
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 206 Partial Content") << answer;
    // Both ends are inclusive, so bytes=100-199 is 100 bytes from offset 100.
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), MOVIE.substr(100, 100));
    // Served while the drippers that were let in still held their connections: the TV did not
    // wait for one of them to give up.
    EXPECT_EQ(drippers.closedByServer(), refused);
}

}  // namespace
}  // namespace welmo
