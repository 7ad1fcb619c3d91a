#include "welmo/media/streaming/ServerAdapter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "welmo/media/streaming/PeerAddress.h"
#include "welmo/utils/Logging.h"

namespace welmo {
namespace {

constexpr std::size_t KEEP_ALIVE_MAX_COUNT = 100;
constexpr time_t WRITE_TIMEOUT_SECONDS = 60;  // a paused receiver stops reading for a while
constexpr int LISTEN_BACKLOG = 128;

// sendfile has no MSG_NOSIGNAL: request threads block SIGPIPE, and one raised by a peer that hung
// up is taken off the thread again so that it never stays pending.
void clearPendingSigpipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    timespec now{0, 0};
    while (::sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
    }
}

using Clock = std::chrono::steady_clock;

// One connection's socket as the library reads and writes it: reads are buffered for the whole
// connection (so pipelined requests survive), waits are bounded by the server's timeouts and by
// the request's deadline, and writes never raise SIGPIPE.
class ConnectionStream final : public httplib::Stream {
public:
    ConnectionStream(int sock, int readTimeoutMs, int writeTimeoutMs)
        : _sock(sock), _readTimeoutMs(readTimeoutMs), _writeTimeoutMs(writeTimeoutMs) {}

    bool is_readable() const override { return !late() && (_begin < _end || wait(POLLIN, readWaitMs())); }
    bool is_writable() const override { return wait(POLLOUT, _writeTimeoutMs); }

    ssize_t read(char* ptr, size_t size) override {
        if (late()) {
            return -1;
        }
        if (_begin == _end) {
            if (!wait(POLLIN, readWaitMs())) {
                return -1;
            }
            if (size >= _buffer.size()) {
                return receive(ptr, size);
            }
            ssize_t got = receive(_buffer.data(), _buffer.size());
            if (got <= 0) {
                return got;
            }
            _begin = 0;
            _end = static_cast<std::size_t>(got);
        }
        std::size_t count = std::min(size, _end - _begin);
        std::memcpy(ptr, _buffer.data() + _begin, count);
        _begin += count;
        return static_cast<ssize_t>(count);
    }

    // Blocking, so that one call hands the kernel a whole chunk; SO_SNDTIMEO bounds it, and a
    // shutdown of the socket ends it at once.
    ssize_t write(const char* ptr, size_t size) override {
        _requestDeadline.reset();  // the answer has begun: the request is in
        if (!wait(POLLOUT, _writeTimeoutMs)) {
            return -1;
        }
        std::less_equal<const char*> notAfter;
        if (_file.fd >= 0 && notAfter(_file.placeholder, ptr) && notAfter(ptr + size, _file.placeholder + _file.length)) {
            auto position = static_cast<off_t>(_file.offset + static_cast<uint64_t>(ptr - _file.placeholder));
            ssize_t sent;
            do {
                sent = ::sendfile(_sock, _file.fd, &position, size);
            } while (sent < 0 && errno == EINTR);
            if (sent < 0 && errno == EPIPE) {
                clearPendingSigpipe();
            }
            return sent > 0 ? sent : -1;  // 0: the file ends early, cut short while it is sent
        }
        ssize_t sent;
        do {
            sent = ::send(_sock, ptr, size, MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        return sent;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
    int socket() const override { return _sock; }

    // While set, writes from the placeholder's bytes are sent from the file instead.
    void setFileRange(int fd, uint64_t offset, const char* placeholder, std::size_t length) {
        _file = {fd, offset, placeholder, length};
    }
    void clearFileRange() { _file = {}; }

    // True when a request is waiting (already buffered, or readable within `timeoutMs`).
    bool waitForRequest(int timeoutMs) const { return _begin < _end || wait(POLLIN, timeoutMs); }

    // The request that has begun must be read in full by then: a client that sends it a byte at
    // a time holds a request thread no longer than that.
    void setRequestDeadline(Clock::time_point deadline) { _requestDeadline = deadline; }

private:
    bool late() const { return _requestDeadline && Clock::now() >= *_requestDeadline; }

    int readWaitMs() const {
        if (!_requestDeadline) {
            return _readTimeoutMs;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*_requestDeadline - Clock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, _readTimeoutMs));
    }

    bool wait(short events, int timeoutMs) const {
        pollfd entry{_sock, events, 0};
        int ready;
        do {
            ready = ::poll(&entry, 1, timeoutMs);
        } while (ready < 0 && errno == EINTR);
        return ready > 0;
    }

    ssize_t receive(char* ptr, size_t size) const {
        ssize_t got;
        do {
            got = ::recv(_sock, ptr, size, MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        return got;
    }

    void address(int (*query)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
        sockaddr_storage storage{};
        socklen_t length = sizeof storage;
        if (query(_sock, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
            return;
        }
        char text[INET6_ADDRSTRLEN] = {};
        if (storage.ss_family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
            ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            port = ntohs(v4->sin_port);
        } else if (storage.ss_family == AF_INET6) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
            ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            port = ntohs(v6->sin6_port);
        }
        ip = text;
    }

    struct FileRange {
        int fd = -1;
        uint64_t offset = 0;
        const char* placeholder = nullptr;
        std::size_t length = 0;
    };

    int _sock;
    int _readTimeoutMs;
    int _writeTimeoutMs;
    std::optional<Clock::time_point> _requestDeadline;
    FileRange _file;
    std::array<char, 4096> _buffer{};
    std::size_t _begin = 0;
    std::size_t _end = 0;
};

// The stream of the connection this request thread is serving.
thread_local ConnectionStream* t_connection = nullptr;

// Corked while an answer is written, so that the headers and the end of each sendfile chunk do
// not go out as short segments; uncorking sends what is left at once.
void setCork(int sock, bool on) {
    int value = on ? 1 : 0;
    ::setsockopt(sock, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

int toMs(time_t seconds, time_t microseconds) { return static_cast<int>(seconds * 1000 + microseconds / 1000); }

// The threading server, which also owns the connections it accepts: the library keeps no list
// of them, and its loop joins every request thread before it returns, so a thread idling on
// keep-alive or sending to a receiver that stopped reading would hold a stop for seconds.
// Here a stop shuts every open socket down, which wakes those threads at once.
class Server final : public httplib::Server {
public:
    // `onBound` hears of an address that reached its bound of connections (once each time).
    Server(ConnectionLimits limits, std::function<void(const std::string&)> onBound)
        : _limits(limits), _onBound(std::move(onBound)) {}

    // Ends the accept loop even when it has not started yet, and cuts every open connection.
    void shutDown() {
        std::lock_guard lock(_mutex);
        _stopping = true;
        auto sock = svr_sock_.exchange(INVALID_SOCKET);
        if (sock != INVALID_SOCKET) {
            ::shutdown(sock, SHUT_RDWR);
            ::close(sock);
        }
        for (int connection : _connections) {
            ::shutdown(connection, SHUT_RDWR);
        }
    }

    // The library listens with a backlog of 5, too few for a burst of connections.
    void raiseBacklog(int backlog) {
        auto sock = svr_sock_.load();
        if (sock != INVALID_SOCKET) {
            ::listen(sock, backlog);
        }
    }

private:
    // The address that the connection counts against, empty for this computer's own.
    static std::string boundAddress(int sock) {
        sockaddr_storage storage{};
        socklen_t length = sizeof storage;
        if (::getpeername(sock, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
            return {};
        }
        char text[INET6_ADDRSTRLEN] = {};
        const void* address = storage.ss_family == AF_INET6
                                  ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr)
                                  : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&storage)->sin_addr);
        ::inet_ntop(storage.ss_family, address, text, sizeof text);
        std::string peer = canonicalAddress(text).value_or(text);
        return isOwnAddress(peer) ? std::string() : peer;
    }

    bool process_and_close_socket(socket_t sock) override {
        const std::string peer = boundAddress(sock);
        bool reachedBound = false;
        {
            std::lock_guard lock(_mutex);
            if (_stopping) {
                ::close(sock);
                return false;
            }
            if (!peer.empty()) {
                std::size_t& open = _perAddress[peer];
                if (open >= _limits.connectionsPerAddress) {
                    ::close(sock);
                    return false;
                }
                reachedBound = ++open == _limits.connectionsPerAddress;
            }
            _connections.insert(sock);
        }
        if (reachedBound && _onBound) {
            _onBound(peer);
        }
        timeval sendTimeout{write_timeout_sec_, static_cast<suseconds_t>(write_timeout_usec_)};
        ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
        ConnectionStream stream(sock, toMs(read_timeout_sec_, read_timeout_usec_),
                                toMs(write_timeout_sec_, write_timeout_usec_));
        t_connection = &stream;
        bool ok = true;
        for (std::size_t left = keep_alive_max_count_;
             left > 0 && svr_sock_ != INVALID_SOCKET && stream.waitForRequest(toMs(keep_alive_timeout_sec_, 0));
             --left) {
            stream.setRequestDeadline(Clock::now() + _limits.requestDeadline);
            bool closed = false;
            setCork(sock, true);
            ok = process_request(stream, left == 1, closed, nullptr);
            setCork(sock, false);
            if (!ok || closed) {
                break;
            }
        }
        t_connection = nullptr;
        {
            std::lock_guard lock(_mutex);
            _connections.erase(sock);
            if (!peer.empty() && --_perAddress[peer] == 0) {
                _perAddress.erase(peer);
            }
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }

    const ConnectionLimits _limits;
    const std::function<void(const std::string&)> _onBound;
    std::mutex _mutex;
    bool _stopping = false;
    std::set<int> _connections;
    std::map<std::string, std::size_t> _perAddress;
};

// The library's pool, with threads named for the log.
class RequestThreadPool final : public httplib::TaskQueue {
public:
    explicit RequestThreadPool(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            _threads.emplace_back([this, i] {
                sigset_t pipe;
                sigemptyset(&pipe);
                sigaddset(&pipe, SIGPIPE);
                pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
                logging::setThreadName("http-" + std::to_string(i + 1));
                _work();
            });
        }
    }

    void enqueue(std::function<void()> task) override {
        {
            std::lock_guard lock(_mutex);
            _tasks.push_back(std::move(task));
        }
        _wake.notify_one();
    }

    // Runs what is queued, then ends the threads.
    void shutdown() override {
        {
            std::lock_guard lock(_mutex);
            _shutdown = true;
        }
        _wake.notify_all();
        for (auto& thread : _threads) {
            thread.join();
        }
    }

private:
    void _work() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(_mutex);
                _wake.wait(lock, [this] { return _shutdown || !_tasks.empty(); });
                if (_tasks.empty()) {
                    return;
                }
                task = std::move(_tasks.front());
                _tasks.pop_front();
            }
            task();
        }
    }

    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<std::function<void()>> _tasks;
    bool _shutdown = false;
    std::vector<std::thread> _threads;
};

const char* reasonPhrase(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 410: return "Gone";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 416: return "Range Not Satisfiable";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        default: return status >= 500 ? "Server Error" : "Client Error";
    }
}

// A Range header whose unit is not "bytes" (such as "items=0-5").
bool hasOtherRangeUnit(const httplib::Request& request) {
    if (!request.has_header("Range")) {
        return false;
    }
    std::string value = request.get_header_value("Range");
    auto equals = value.find('=');
    std::string unit = value.substr(0, equals);
    std::transform(unit.begin(), unit.end(), unit.begin(), [](unsigned char c) { return std::tolower(c); });
    while (!unit.empty() && (unit.back() == ' ' || unit.back() == '\t')) {
        unit.pop_back();
    }
    return equals != std::string::npos && unit != "bytes";
}

}  // namespace

std::optional<bool> writeFileRange(httplib::DataSink& sink, int fd, uint64_t offset, const char* placeholder,
                                   std::size_t length) {
    ConnectionStream* connection = t_connection;
    if (connection == nullptr) {
        return std::nullopt;
    }
    connection->setFileRange(fd, offset, placeholder, length);
    bool ok = sink.write(placeholder, length);
    connection->clearFileRange();
    return ok;
}

void RequestHandler::logRequest(const httplib::Request& request, const httplib::Response& response) const {
    std::string length = response.get_header_value("Content-Length");
    log()->info("{} - - \"{} {} {}\" {} {}", request.remote_addr, request.method, request.target,
                request.version, response.status, length.empty() ? "-" : length);
}

void RequestHandler::logError(const httplib::Request& request, const httplib::Response& response) const {
    log()->error("{} - - code {}, message {}", request.remote_addr, response.status, reasonPhrase(response.status));
}

ServerAdapter::ServerAdapter(std::string host, int port, ConnectionLimits limits)
    : _host(std::move(host)), _port(port), _limits(limits) {}

ServerAdapter::~ServerAdapter() { stop(); }

bool ServerAdapter::run(const WebApplication& application) {
    auto server = std::make_shared<Server>(_limits, [this](const std::string& address) {
        log()->warn("{} holds {} connections; more from it are closed unanswered", address,
                    _limits.connectionsPerAddress);
    });
    server->new_task_queue = [] { return new RequestThreadPool(THREAD_COUNT); };
    server->set_keep_alive_max_count(KEEP_ALIVE_MAX_COUNT);
    server->set_write_timeout(WRITE_TIMEOUT_SECONDS);
    for (const auto& route : application.routes) {
        if (route.method == "OPTIONS") {
            server->Options(route.pattern, route.handler);
        } else {
            server->Get(route.pattern, route.handler);
        }
    }
    // The library answers 416 to a Range of a unit it does not know, before routing.
    httplib::Server::HandlerWithResponse otherRangeUnit = [answer = application.answerWithoutRange](
                                                              const httplib::Request& request,
                                                              httplib::Response& response) {
        if (response.status != 416 || !request.ranges.empty() || !hasOtherRangeUnit(request) || !answer ||
            (request.method != "GET" && request.method != "HEAD")) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        httplib::Response answered;
        if (!answer(request, answered)) {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        response = std::move(answered);
        return httplib::Server::HandlerResponse::Handled;
    };
    server->set_error_handler(otherRangeUnit);
    if (application.beforeAnswer) {
        server->set_post_routing_handler(application.beforeAnswer);
    }
    server->set_logger([this](const httplib::Request& request, const httplib::Response& response) {
        if (response.status >= 400) {
            _requestHandler.logError(request, response);
        }
        _requestHandler.logRequest(request, response);
    });
    // The library's default puts the exception text into a response header.
    server->set_exception_handler([this](const httplib::Request& request, httplib::Response& response,
                                         std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            _requestHandler.log()->error("{} {}: {}", request.method, request.path, e.what());
        } catch (...) {
            _requestHandler.log()->error("{} {}: unknown error", request.method, request.path);
        }
        response = httplib::Response();
        response.status = 500;
    });

    {
        std::lock_guard lock(_mutex);
        if (_stopped) {
            return false;
        }
        _server = server;
    }
    if (!server->bind_to_port(_host, _port)) {
        log()->error("cannot listen on {}:{}", _host, _port);
        return false;
    }
    server->raiseBacklog(LISTEN_BACKLOG);
    {
        std::lock_guard lock(_mutex);
        if (_stopped) {
            server->shutDown();
            return false;
        }
    }
    // A stop from here on closes the listening socket, which ends the loop.
    return server->listen_after_bind();
}

void ServerAdapter::stop() {
    std::shared_ptr<httplib::Server> server;
    {
        std::lock_guard lock(_mutex);
        _stopped = true;
        server = _server;
    }
    if (server) {
        static_cast<Server&>(*server).shutDown();
    }
}

bool ServerAdapter::isListening() const {
    std::lock_guard lock(_mutex);
    return !_stopped && _server && _server->is_running();
}

}  // namespace welmo
