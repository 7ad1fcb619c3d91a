#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "welmo/media/streaming/MediaContent.h"
#include "welmo/utils/Loggable.h"

namespace welmo {

class ServerAdapter;

// The HTTP server that publishes the movie, its subtitles and the thumbnail to the receiver.
// Created once; the port is fixed at construction. A default-constructed server listens on
// loopback (the machine itself) and, once `setHost` has named it, on the address a device reaches
// this machine on, and on no other interface.
class MediaServer : public Loggable {
public:
    static constexpr const char* URL_MEDIA = "/media";
    static constexpr const char* URL_MOVIE = "/media/movie";
    static constexpr const char* URL_SUBTITLES = "/media/subtitles";
    static constexpr const char* URL_THUMBNAIL = "/media/thumbnail";

    // Loopback and a free port; URLs name 127.0.0.1 until `setHost`. Throws std::system_error
    // when no port can be bound.
    MediaServer();
    // Serves on exactly this address and port (tests, the command line).
    MediaServer(std::string host, int port);
    ~MediaServer() override;

    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    // Starts the server loops on their own threads and returns at once. A second call does nothing.
    void start();
    // Ends the server loops and joins their threads; transfers still running are cut off.
    // Safe to call without `start` and more than once.
    void stop();

    // URLs name `address` from now on, and the server listens on it (a default-constructed one
    // keeps loopback as well); the address named before is let go, with its transfers. Once
    // started, returns when the server accepts connections there; throws std::runtime_error when
    // it cannot, and then keeps the address it had. An empty address changes nothing.
    void setHost(const std::string& address);

    MediaContent& mediaContent() { return *_mediaContent; }
    const MediaContent& mediaContent() const { return *_mediaContent; }

    // URLs of the current files, computed afresh on each call; empty while the role has no file.
    std::optional<std::string> movieUrl() const;
    std::optional<std::string> subtitleUrl() const;
    std::optional<std::string> thumbnailUrl() const;

    std::string host() const;
    int port() const { return _port; }

    // Blocks until the server accepts connections on every address or `timeoutMs` passes; false on
    // timeout or when the server failed to bind. For callers that must not race the first request.
    bool waitUntilListening(int timeoutMs) const;

private:
    // One listening address with its adapter and server thread.
    class Listener;

    static void _run(const std::shared_ptr<ServerAdapter>& adapter,
                     const std::shared_ptr<MediaContent>& content);
    std::optional<std::string> _url(const char* urlBase, const char* fileName,
                                    const MediaContent::Path& file) const;

    const int _port;
    // Whether loopback stays served whatever the host is.
    const bool _keepLoopback;
    // Shared with the server threads, which may outlive a `stop` that gave up waiting for them.
    std::shared_ptr<MediaContent> _mediaContent;
    // Guards the host and the listeners: `setHost` runs on a worker while URLs are read elsewhere.
    mutable std::mutex _mutex;
    std::string _host;
    std::vector<std::unique_ptr<Listener>> _listeners;
    bool _started = false;
    bool _stopped = false;
};

// Host-address choice: the first non-loopback IPv4 address of the host name, else the local
// address of a datagram socket connected towards a public address (nothing is sent), else
// "127.0.0.1" when there is no route at all.
// `hostName` is the name to resolve (the machine's own name by default).
std::string chooseHostAddress(const std::optional<std::string>& hostName = std::nullopt);
// A port that was free a moment ago, handed out by the system for 0.0.0.0:0.
int chooseFreePort();
// The extension of a file name without its dot, empty when the last dot is the first or last
// character or there is none ("a.b.mkv" -> "mkv", "movie" -> "", ".vtt" -> "").
std::string fileExtension(const std::filesystem::path& file);

}  // namespace welmo
