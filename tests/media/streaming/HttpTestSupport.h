/*
 * Two ways for the streaming tests to talk to a MediaServer on loopback: through an httplib
 * client, or as raw bytes over a plain TCP socket, for requests an HTTP library would not produce.
 * Both need paths built by mediaPath(), which puts the server's token in front. The raw side
 * reports a failed connect or send through its return values, so a test that cares has to check
 * them.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <httplib.h>

#include "welmo/media/streaming/MediaServer.h"

namespace welmo::test {

// A connected TCP socket to 127.0.0.1:port, closed on destruction; -1 when connecting failed.
class RawConnection {
public:
    explicit RawConnection(int port) {
        _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(_fd);
            // The destructor looks at this value, so the descriptor closed just above is not
            // closed again once its number may belong to another socket.
            _fd = -1;
        }
    }
    ~RawConnection() {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    // Each object owns its descriptor alone; a copy would close it twice. No move operations are
    // generated either, so a growing vector has to hold these through pointers.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return _fd >= 0; }
    int fd() const { return _fd; }

    bool send(const std::string& bytes) const {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            // A call may take only part of the bytes, so the next one resumes at `sent`.
            // MSG_NOSIGNAL turns writing to a closed peer into an error return instead of a
            // SIGPIPE that would end the test process.
            ssize_t n = ::send(_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Everything received until the peer closes or `timeout` passes (at most `limit` bytes).
    std::string receiveAll(std::chrono::milliseconds timeout, std::size_t limit = 1 << 24) const {
        std::string bytes;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        char buffer[65536];
        while (bytes.size() < limit) {
            // Recomputed for each poll, so data trickling in cannot stretch the wait past the one
            // deadline.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd entry{_fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        return bytes;
    }

    // True when the peer closed (or reset) the connection within `timeout`, draining what it sent.
    bool closedByPeer(std::chrono::milliseconds timeout) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        char buffer[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd entry{_fd, POLLIN, 0};
            // Short slices bring the loop back to its deadline check even when the peer stays
            // silent.
            if (::poll(&entry, 1, 50) > 0) {
                ssize_t n = ::recv(_fd, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    return true;
                }
            }
        }
        return false;
    }

private:
    int _fd = -1;
};

inline std::string randomBytes(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(generator() & 0xff);
    }
    return bytes;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
inline std::string readWholeFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A started server on loopback with a free port.
inline std::unique_ptr<MediaServer> startLoopbackServer() {
    auto server = std::make_unique<MediaServer>("127.0.0.1", chooseFreePort());
    server->start();
    if (!server->waitUntilListening(5000)) {
        return nullptr;
    }
    return server;
}

// `path` ("/media/movie/movie.mp4") under the server's secret first segment, as its URLs have it.
inline std::string mediaPath(const MediaServer& server, const std::string& path) {
    return "/" + server.token() + path;
}

inline httplib::Client clientFor(const MediaServer& server) {
    httplib::Client client(server.host(), server.port());
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    return client;
}

}  // namespace welmo::test
