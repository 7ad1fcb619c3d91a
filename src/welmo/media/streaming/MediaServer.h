#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <mutex>

#include "welmo/media/streaming/MediaContent.h"
#include "welmo/media/streaming/ServerAdapter.h"
#include "welmo/utils/Loggable.h"

namespace welmo {

class PeerFilter;
class ServerAdapter;
class SegmentRoutes;

// The HTTP server that publishes the movie, its subtitles and the thumbnail to the receiver.
// Created once; the port is fixed at construction. A default-constructed server listens on
// loopback (the machine itself) and, once `setHost` has named it, on the address a device reaches
// this machine on, and on no other interface. The routes lie under a secret first path segment
// (`token`), so only those handed a URL find them; while a peer is allowed, only the allowed peers
// and this computer itself are answered.
class MediaServer : public Loggable {
public:
    static constexpr const char* URL_MEDIA = "/media";
    static constexpr const char* URL_MOVIE = "/media/movie";
    static constexpr const char* URL_SUBTITLES = "/media/subtitles";
    static constexpr const char* URL_THUMBNAIL = "/media/thumbnail";
    // How long a browser may keep the answer to a preflight request, in seconds.
    static constexpr const char* PREFLIGHT_MAX_AGE = "86400";

    // Loopback and a free port; URLs name 127.0.0.1 until `setHost`. Throws std::system_error
    // when no port can be bound.
    explicit MediaServer(ConnectionLimits limits = {});
    // The same on this port.
    explicit MediaServer(int port, ConnectionLimits limits = {});
    // Serves on exactly this address and port (tests, the command line).
    MediaServer(std::string host, int port, ConnectionLimits limits = {});
    ~MediaServer() override;

    MediaServer(const MediaServer&) = delete;
    MediaServer& operator=(const MediaServer&) = delete;

    // Starts the server loop on its own thread and returns at once. A second call does nothing.
    void start();
    // Ends the server loop and joins its thread; transfers still running are cut off.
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

    // The routes of a segmented stream; set a converter there to publish one.
    SegmentRoutes& segmentRoutes() { return *_segmentRoutes; }
    // The URL of the segmented stream's playlist; empty while no converter is set.
    std::optional<std::string> playlistUrl() const;

    std::string host() const;
    int port() const { return _port; }
    // 128 random bits in hex, the first path segment of every URL; new for each server.
    const std::string& token() const { return _token; }

    // From the first allowed peer on, the media routes answer only the allowed addresses and this
    // computer's own (loopback and its interfaces); other addresses get 403. With no peer allowed,
    // any address that has the URLs is answered. `address` is a numeric IPv4 or IPv6 address;
    // std::invalid_argument otherwise.
    void allowPeer(const std::string& address);
    // Back to answering any address.
    void clearPeers();

    // Blocks until the server accepts connections on every address or `timeoutMs` passes; false on
    // timeout or when the server failed to bind. For callers that must not race the first request.
    bool waitUntilListening(int timeoutMs) const;

private:
    // One listening address with its adapter and server thread.
    class Listener;

    static void _run(const std::shared_ptr<ServerAdapter>& adapter, const std::shared_ptr<MediaContent>& content,
                     const std::shared_ptr<PeerFilter>& peers, const std::string& token,
                     const std::shared_ptr<SegmentRoutes>& segments);
    std::optional<std::string> _url(const char* urlBase, const char* fileName,
                                    const MediaContent::Path& file) const;

    const int _port;
    // Whether loopback stays served whatever the host is.
    const bool _keepLoopback;
    const ConnectionLimits _limits;
    const std::string _token;
    // Shared with the server threads, which may outlive a `stop` that gave up waiting for them.
    std::shared_ptr<MediaContent> _mediaContent;
    std::shared_ptr<PeerFilter> _peers;
    std::shared_ptr<SegmentRoutes> _segmentRoutes;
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

}  // namespace welmo
