#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "welmo/media/streaming/MediaContent.h"
#include "welmo/media/streaming/ServerAdapter.h"
#include "welmo/utils/Loggable.h"

namespace welmo {

class PeerFilter;
class ServerAdapter;
class SegmentRoutes;

// The HTTP server that publishes the movie, its subtitles and the thumbnail to the receiver.
// Created once; host and port are fixed at construction, the server binds them at `start`.
// The routes lie under a secret first path segment (`token`), so only those handed a URL find
// them; while a peer is allowed, only the allowed peers and this computer itself are answered.
class MediaServer : public Loggable {
public:
    static constexpr const char* URL_MEDIA = "/media";
    static constexpr const char* URL_MOVIE = "/media/movie";
    static constexpr const char* URL_SUBTITLES = "/media/subtitles";
    static constexpr const char* URL_THUMBNAIL = "/media/thumbnail";
    // How long a browser may keep the answer to a preflight request, in seconds.
    static constexpr const char* PREFLIGHT_MAX_AGE = "86400";

    // Chooses the LAN address of this machine (loopback only when there is no other) and a free
    // port. Throws std::system_error when no port can be bound.
    MediaServer();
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

    const std::string& host() const { return _host; }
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

    // Blocks until the server accepts connections or `timeoutMs` passes; false on timeout or
    // when the server failed to bind. For callers that must not race the first request.
    bool waitUntilListening(int timeoutMs) const;

private:
    static void _run(const std::shared_ptr<ServerAdapter>& adapter, const std::shared_ptr<MediaContent>& content,
                     const std::shared_ptr<PeerFilter>& peers, const std::string& token,
                     const std::shared_ptr<SegmentRoutes>& segments);
    std::optional<std::string> _url(const char* urlBase, const char* fileName,
                                    const MediaContent::Path& file) const;

    std::string _host;
    int _port;
    std::string _token;
    // Shared with the server thread, which may outlive a `stop` that gave up waiting for it.
    std::shared_ptr<MediaContent> _mediaContent;
    std::shared_ptr<PeerFilter> _peers;
    std::shared_ptr<ServerAdapter> _serverAdapter;
    std::shared_ptr<SegmentRoutes> _segmentRoutes;
    std::thread _thread;
    std::future<void> _finished;
};

// Host-address choice: the first non-loopback IPv4 address of the host name, else the local
// address of a datagram socket connected towards a public address (nothing is sent), else
// "127.0.0.1" when there is no route at all.
// `hostName` is the name to resolve (the machine's own name by default).
std::string chooseHostAddress(const std::optional<std::string>& hostName = std::nullopt);
// A port that was free a moment ago, handed out by the system for 0.0.0.0:0.
int chooseFreePort();

}  // namespace welmo
