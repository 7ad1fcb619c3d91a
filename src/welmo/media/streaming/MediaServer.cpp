#include "welmo/media/streaming/MediaServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "welmo/media/streaming/PeerAddress.h"
#include "welmo/media/processing/segments/HlsPlaylist.h"
#include "welmo/media/streaming/SegmentRoutes.h"
#include "welmo/media/streaming/ServerAdapter.h"
#include "welmo/utils/Logging.h"
#include "welmo/utils/Paths.h"
#include "welmo/utils/Text.h"

namespace welmo {

// The addresses allowed to fetch while a device is connected. Read by request threads, changed
// by the workflow.
class PeerFilter {
public:
    void allow(std::string address) {
        std::lock_guard lock(_mutex);
        _allowed.insert(std::move(address));
    }
    void clear() {
        std::lock_guard lock(_mutex);
        _allowed.clear();
    }
    bool admits(const std::string& remote) const {
        std::string address = canonicalAddress(remote).value_or(remote);
        {
            std::lock_guard lock(_mutex);
            if (_allowed.empty() || _allowed.count(address) > 0) {
                return true;
            }
        }
        return isOwnAddress(address);
    }

private:
    mutable std::mutex _mutex;
    std::set<std::string> _allowed;
};

namespace {

// Connecting a datagram socket sends nothing; any address reached through the default route
// shows which local address the system would use. This one is reserved for documentation.
[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

constexpr const char* PROBE_ADDRESS = "203.0.113.1";
constexpr uint16_t PROBE_PORT = 53;

constexpr std::size_t READ_CHUNK = 2 << 20;  // per transfer; fewer, larger sends
constexpr auto STOP_WAIT = std::chrono::milliseconds(900);
constexpr auto STOP_RETRY = std::chrono::milliseconds(50);
constexpr std::size_t TOKEN_BYTES = 16;

std::string randomToken() {
    unsigned char bytes[TOKEN_BYTES];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno != EINTR) {
            throwErrno("getrandom");
        }
        got += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    static const char* HEX = "0123456789abcdef";
    std::string token;
    for (unsigned char byte : bytes) {
        token += HEX[byte >> 4];
        token += HEX[byte & 0x0f];
    }
    return token;
}

// The token, the route's base path, then one segment made of a name, a dot and an extension
// (possibly empty, as in the URL of a file without one).
std::string routePattern(const std::string& token, const char* urlBase) {
    return "/" + token + urlBase + R"(/([^/]+)\.([^/]*))";
}

// The same test as routePattern's, for paths the library answered without routing: the base
// path of the route that `path` matches, or null.
const char* routeBase(const std::string& token, const std::string& path) {
    for (const char* urlBase : {MediaServer::URL_MOVIE, MediaServer::URL_SUBTITLES, MediaServer::URL_THUMBNAIL}) {
        std::string prefix = "/" + token + urlBase + "/";
        if (path.rfind(prefix, 0) == 0) {
            std::string segment = path.substr(prefix.size());
            auto dot = segment.find('.', 1);
            return segment.find('/') == std::string::npos && dot != std::string::npos ? urlBase : nullptr;
        }
    }
    return nullptr;
}

class FileHandle {
public:
    explicit FileHandle(int fd) : _fd(fd) {}
    ~FileHandle() { ::close(_fd); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd() const { return _fd; }

private:
    int _fd;
};

std::string contentType(const std::filesystem::path& file) {
    static const std::vector<std::pair<std::string, std::string>> TYPES = {
        {"mp4", "video/mp4"},          {"m4v", "video/mp4"},
        {"mkv", "video/x-matroska"},   {"webm", "video/webm"},
        {"avi", "video/x-msvideo"},    {"mov", "video/quicktime"},
        {"ts", "video/mp2t"},          {"vtt", "text/vtt; charset=utf-8"},
        {"png", "image/png"},          {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},        {"m4s", "video/mp4"},
    };
    std::string extension = asciiLowerCase(fileExtension(file));
    for (const auto& [known, type] : TYPES) {
        if (known == extension) {
            return type;
        }
    }
    return "application/octet-stream";
}

// The byte range [first, first + length) to send, or nothing when the request's range cannot be
// satisfied. Several ranges are answered with the whole file, which a server may always do.
struct Slice {
    uint64_t first = 0;
    uint64_t length = 0;
    bool partial = false;
};

std::optional<Slice> resolveRange(const httplib::Ranges& ranges, uint64_t size) {
    if (ranges.size() != 1) {
        return Slice{0, size, false};
    }
    auto [from, to] = ranges.front();
    if (from < 0) {  // bytes=-n: the last n bytes
        if (to <= 0 || size == 0) {
            return std::nullopt;
        }
        uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(to), size);
        return Slice{size - count, count, true};
    }
    auto first = static_cast<uint64_t>(from);
    if (first >= size) {
        return std::nullopt;
    }
    uint64_t last = to < 0 ? size - 1 : std::min<uint64_t>(static_cast<uint64_t>(to), size - 1);
    return Slice{first, last - first + 1, true};
}

void answerError(httplib::Response& response, int status) {
    response.status = status;
    response.set_content("", "text/plain");
}

void serveFile(const MediaContent::Path& file, const httplib::Request& request, httplib::Response& response) {
    // The library applies its own range handling after the handler, and in this version it sends
    // a wrong length for ranges that end past the file and answers 206 to unsatisfiable ones.
    // The request is a non-const object inside the library; we take the ranges over.
    httplib::Ranges ranges = std::move(const_cast<httplib::Request&>(request).ranges);
    const_cast<httplib::Request&>(request).ranges.clear();
    // We hand out no validator that an If-Range could match, so a client asking for a range
    // only if unchanged gets the whole file.
    if (request.has_header("If-Range")) {
        ranges.clear();
    }

    if (!file) {
        response.status = 410;
        response.set_content("Resource no longer available.", "text/plain");
        return;
    }
    // Non-blocking, or a FIFO at the path would hold the thread in open until a writer comes.
    int fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        answerError(response, errno == EACCES ? 403 : (errno == ENOENT || errno == ENOTDIR) ? 404 : 500);
        return;
    }
    auto handle = std::make_shared<FileHandle>(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        answerError(response, 404);
        return;
    }
    auto size = static_cast<uint64_t>(info.st_size);
    response.set_header("Accept-Ranges", "bytes");
    std::optional<Slice> slice = resolveRange(ranges, size);
    if (!slice) {
        response.status = 416;
        response.set_header("Content-Range", "bytes */" + std::to_string(size));
        response.set_content("", "text/plain");
        return;
    }
    response.status = slice->partial ? 206 : 200;
    if (slice->partial) {
        response.set_header("Content-Range", "bytes " + std::to_string(slice->first) + "-" +
                                                 std::to_string(slice->first + slice->length - 1) + "/" +
                                                 std::to_string(size));
    }
    std::string type = contentType(*file);
    if (slice->length == 0) {
        response.set_content("", type);
        return;
    }
    if (request.method == "HEAD") {
        response.set_content_provider(slice->length, type,
                                      [](size_t, size_t, httplib::DataSink&) { return false; });
        return;
    }
    auto buffer = std::make_shared<std::vector<char>>(std::min<uint64_t>(READ_CHUNK, slice->length));
    uint64_t first = slice->first;
    response.set_content_provider(
        slice->length, type, [handle, buffer, first](size_t offset, size_t length, httplib::DataSink& sink) {
            std::size_t want = std::min(length, buffer->size());
            // Straight from the page cache to the socket where the connection allows it.
            if (auto sent = writeFileRange(sink, handle->fd(), first + offset, buffer->data(), want)) {
                return *sent;
            }
            ssize_t got;
            do {
                got = ::pread(handle->fd(), buffer->data(), want, static_cast<off_t>(first + offset));
            } while (got < 0 && errno == EINTR);
            // A file cut short while it is sent ends the connection rather than the stream.
            return got > 0 && sink.write(buffer->data(), static_cast<std::size_t>(got));
        });
}

}  // namespace

void serveMediaFile(const MediaContent::Path& file, const httplib::Request& request, httplib::Response& response) {
    serveFile(file, request, response);
}

std::string chooseHostAddress(const std::optional<std::string>& hostName) {
    std::string name;
    if (hostName) {
        name = *hostName;
    } else {
        char buffer[256] = {};
        if (::gethostname(buffer, sizeof buffer - 1) != 0) {
            throwErrno("gethostname");
        }
        name = buffer;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // A name that does not resolve leaves the probe to decide.
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0) {
        std::optional<std::string> chosen;
        for (addrinfo* entry = found; entry != nullptr && !chosen; entry = entry->ai_next) {
            char text[INET_ADDRSTRLEN] = {};
            auto* address = reinterpret_cast<sockaddr_in*>(entry->ai_addr);
            if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr &&
                std::strncmp(text, "127.", 4) != 0) {
                chosen = text;
            }
        }
        ::freeaddrinfo(found);
        if (chosen) {
            return *chosen;
        }
    }

    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        throwErrno("socket");
    }
    FileHandle guard(sock);
    sockaddr_in probe{};
    probe.sin_family = AF_INET;
    probe.sin_port = htons(PROBE_PORT);
    ::inet_pton(AF_INET, PROBE_ADDRESS, &probe.sin_addr);
    if (::connect(sock, reinterpret_cast<sockaddr*>(&probe), sizeof probe) != 0) {
        return "127.0.0.1";  // no route anywhere: only this machine can be served
    }
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        throwErrno("getsockname");
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    return text;
}

int chooseFreePort() {
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        throwErrno("socket");
    }
    FileHandle guard(sock);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    if (::bind(sock, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        throwErrno("bind");
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        throwErrno("getsockname");
    }
    return ntohs(bound.sin_port);
}

// One listening address with its adapter and server thread. Every listener answers the same
// routes from the same content, peers and segment routes.
class MediaServer::Listener {
public:
    Listener(std::string host, int port, ConnectionLimits limits)
        : _adapter(std::make_shared<ServerAdapter>(std::move(host), port, limits)) {}
    ~Listener() { stop(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    const std::string& host() const { return _adapter->host(); }

    void start(const std::shared_ptr<MediaContent>& content, const std::shared_ptr<PeerFilter>& peers,
               const std::string& token, const std::shared_ptr<SegmentRoutes>& segments) {
        if (_thread.joinable() || _finished.valid()) {
            return;
        }
        std::promise<void> finished;
        _finished = finished.get_future();
        _thread = std::thread([adapter = _adapter, content, peers, token, segments,
                               finished = std::move(finished)]() mutable {
            logging::setThreadName("media-server");
            _run(adapter, content, peers, token, segments);
            finished.set_value_at_thread_exit();
        });
    }

    void stop() {
        _adapter->stop();
        if (!_thread.joinable()) {
            return;
        }
        auto deadline = std::chrono::steady_clock::now() + STOP_WAIT;
        while (_finished.wait_for(STOP_RETRY) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() >= deadline) {
                // Still held by the system somewhere; the thread owns what it uses and ends on its own.
                _thread.detach();
                return;
            }
            _adapter->stop();
        }
        _thread.join();
    }

    bool listening() const { return _adapter->isListening(); }
    // The loop is over: stopped, or the address could not be bound.
    bool ended() const {
        return _finished.valid() && _finished.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

private:
    std::shared_ptr<ServerAdapter> _adapter;
    std::thread _thread;
    std::future<void> _finished;
};

namespace {

constexpr const char* LOOPBACK = "127.0.0.1";
constexpr int SET_HOST_WAIT_MS = 5000;

// Polls until every listener listens; false when one of them ended first or time ran out.
template <typename Listeners>
bool waitForListeners(const Listeners& listeners, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        bool all = true;
        for (const auto& listener : listeners) {
            if (listener->ended()) {
                return false;
            }
            all = all && listener->listening();
        }
        if (all) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

MediaServer::MediaServer(ConnectionLimits limits) : MediaServer(chooseFreePort(), limits) {}

MediaServer::MediaServer(int port, ConnectionLimits limits)
    : _port(port),
      _keepLoopback(true),
      _limits(limits),
      _token(randomToken()),
      _mediaContent(std::make_shared<MediaContent>()),
      _peers(std::make_shared<PeerFilter>()),
      _segmentRoutes(std::make_shared<SegmentRoutes>()),
      _host(LOOPBACK) {
    _listeners.push_back(std::make_unique<Listener>(_host, _port, _limits));
}

MediaServer::MediaServer(std::string host, int port, ConnectionLimits limits)
    : _port(port),
      _keepLoopback(false),
      _limits(limits),
      _token(randomToken()),
      _mediaContent(std::make_shared<MediaContent>()),
      _peers(std::make_shared<PeerFilter>()),
      _segmentRoutes(std::make_shared<SegmentRoutes>()),
      _host(std::move(host)) {
    _listeners.push_back(std::make_unique<Listener>(_host, _port, _limits));
}

MediaServer::~MediaServer() { stop(); }

void MediaServer::start() {
    std::lock_guard lock(_mutex);
    if (_started) {
        return;
    }
    _started = true;
    for (auto& listener : _listeners) {
        listener->start(_mediaContent, _peers, _token, _segmentRoutes);
    }
}

void MediaServer::stop() {
    std::lock_guard lock(_mutex);
    _stopped = true;
    for (auto& listener : _listeners) {
        listener->stop();
    }
}

void MediaServer::setHost(const std::string& address) {
    std::lock_guard lock(_mutex);
    // An empty host would make the library listen on every interface.
    if (address.empty() || address == _host) {
        return;
    }
    const auto served = [&](const std::string& host) {
        return std::find_if(_listeners.begin(), _listeners.end(),
                            [&](const auto& listener) { return listener->host() == host; });
    };
    if (served(address) == _listeners.end()) {
        auto listener = std::make_unique<Listener>(address, _port, _limits);
        if (_started && !_stopped) {
            listener->start(_mediaContent, _peers, _token, _segmentRoutes);
            const std::vector<Listener*> added{listener.get()};
            if (!waitForListeners(added, SET_HOST_WAIT_MS)) {
                throw std::runtime_error("cannot serve on " + address + ":" + std::to_string(_port));
            }
        }
        _listeners.push_back(std::move(listener));
    }
    if (!(_keepLoopback && _host == LOOPBACK)) {
        if (auto previous = served(_host); previous != _listeners.end()) {
            (*previous)->stop();
            _listeners.erase(previous);
        }
    }
    _host = address;
}

std::string MediaServer::host() const {
    std::lock_guard lock(_mutex);
    return _host;
}

void MediaServer::allowPeer(const std::string& address) {
    std::optional<std::string> canonical = canonicalAddress(address);
    if (!canonical) {
        throw std::invalid_argument("not a numeric address: '" + address + "'");
    }
    _peers->allow(*canonical);
}

void MediaServer::clearPeers() { _peers->clear(); }

bool MediaServer::waitUntilListening(int timeoutMs) const {
    std::lock_guard lock(_mutex);
    return waitForListeners(_listeners, timeoutMs);
}

std::optional<std::string> MediaServer::_url(const char* urlBase, const char* fileName,
                                             const MediaContent::Path& file) const {
    if (!file) {
        return std::nullopt;
    }
    return "http://" + host() + ":" + std::to_string(_port) + "/" + _token + urlBase + "/" + fileName + "." +
           fileExtension(*file);
}

std::optional<std::string> MediaServer::movieUrl() const {
    return _url(URL_MOVIE, "movie", _mediaContent->movieFile());
}

std::optional<std::string> MediaServer::subtitleUrl() const {
    return _url(URL_SUBTITLES, "subtitles", _mediaContent->subtitlesFile());
}

std::optional<std::string> MediaServer::thumbnailUrl() const {
    return _url(URL_THUMBNAIL, "thumbnail", _mediaContent->thumbnailFile());
}

std::optional<std::string> MediaServer::playlistUrl() const {
    if (!_segmentRoutes->converter()) {
        return std::nullopt;
    }
    return "http://" + host() + ":" + std::to_string(_port) + "/" + _token + SegmentRoutes::URL_HLS + "/" +
           HLS_PLAYLIST_NAME;
}

void MediaServer::_run(const std::shared_ptr<ServerAdapter>& adapter, const std::shared_ptr<MediaContent>& content,
                       const std::shared_ptr<PeerFilter>& peers, const std::string& token,
                       const std::shared_ptr<SegmentRoutes>& segments) {
    WebApplication application;
    std::map<std::string, httplib::Server::Handler> served;
    auto add = [&](const char* urlBase, MediaContent::Path (MediaContent::*current)() const) {
        const std::string pattern = routePattern(token, urlBase);
        auto serve = [content, peers, current](const httplib::Request& request, httplib::Response& response) {
            if (!peers->admits(request.remote_addr)) {
                answerError(response, 403);
                return;
            }
            serveFile(((*content).*current)(), request, response);
        };
        // A receiver page may ask first whether it may send a Range header.
        auto preflight = [peers](const httplib::Request& request, httplib::Response& response) {
            if (!peers->admits(request.remote_addr)) {
                answerError(response, 403);
                return;
            }
            response.status = 204;
            response.set_header("Access-Control-Max-Age", MediaServer::PREFLIGHT_MAX_AGE);
        };
        application.routes.push_back({pattern, serve, "GET"});
        application.routes.push_back({pattern, preflight, "OPTIONS"});
        served[urlBase] = serve;
    };
    add(URL_MOVIE, &MediaContent::movieFile);
    add(URL_SUBTITLES, &MediaContent::subtitlesFile);
    add(URL_THUMBNAIL, &MediaContent::thumbnailFile);
    segments->addTo(application, segments, "/" + token,
                    [peers](const std::string& remote) { return peers->admits(remote); });

    // Every answer on a route path gets these, the server's own error answers included;
    // the 410 of a role without a file gets nothing.
    application.beforeAnswer = [token](const httplib::Request& request, httplib::Response& response) {
        if (response.status == 410 ||
            (routeBase(token, request.path) == nullptr && !SegmentRoutes::isRoutePath("/" + token, request.path))) {
            return;
        }
        response.headers.erase("Last-Modified");
        response.set_header("Access-Control-Allow-Origin", "*");
        response.set_header("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
        response.set_header("Access-Control-Allow-Headers", "Content-Type, Range");
        response.set_header("Access-Control-Expose-Headers", "Content-Length, Content-Range, Accept-Ranges");
    };
    application.answerWithoutRange = [token, served](const httplib::Request& request, httplib::Response& response) {
        const char* urlBase = routeBase(token, request.path);
        if (urlBase == nullptr) {
            return false;
        }
        served.at(urlBase)(request, response);
        return true;
    };
    adapter->run(application);
}

}  // namespace welmo
