#include "welmo/media/streaming/ServerAdapter.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <thread>

#include "welmo/utils/Logging.h"

namespace welmo {
namespace {

constexpr std::size_t KEEP_ALIVE_MAX_COUNT = 100;
constexpr time_t WRITE_TIMEOUT_SECONDS = 60;  // a paused receiver stops reading for a while
constexpr int LISTEN_BACKLOG = 128;

// The threading server. The only addition reaches the listening socket, so that a stop that
// comes before the loop has started still ends it, and so that the backlog fits bursts of
// connections (the library listens with a backlog of 5).
class Server final : public httplib::Server {
public:
    void closeListeningSocket() {
        auto sock = svr_sock_.exchange(INVALID_SOCKET);
        if (sock != INVALID_SOCKET) {
            ::shutdown(sock, SHUT_RDWR);
            ::close(sock);
        }
    }

    void raiseBacklog(int backlog) {
        auto sock = svr_sock_.load();
        if (sock != INVALID_SOCKET) {
            ::listen(sock, backlog);
        }
    }
};

// The library's pool, with threads named for the log.
class RequestThreadPool final : public httplib::TaskQueue {
public:
    explicit RequestThreadPool(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            _threads.emplace_back([this, i] {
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

}  // namespace

void RequestHandler::logRequest(const httplib::Request& request, const httplib::Response& response) const {
    std::string length = response.get_header_value("Content-Length");
    log()->info("{} - - \"{} {} {}\" {} {}", request.remote_addr, request.method, request.target,
                request.version, response.status, length.empty() ? "-" : length);
}

void RequestHandler::logError(const httplib::Request& request, const httplib::Response& response) const {
    log()->error("{} - - code {}, message {}", request.remote_addr, response.status, reasonPhrase(response.status));
}

ServerAdapter::ServerAdapter(std::string host, int port) : _host(std::move(host)), _port(port) {}

ServerAdapter::~ServerAdapter() { stop(); }

bool ServerAdapter::run(const WebApplication& application) {
    auto server = std::make_shared<Server>();
    server->new_task_queue = [] { return new RequestThreadPool(THREAD_COUNT); };
    server->set_keep_alive_max_count(KEEP_ALIVE_MAX_COUNT);
    server->set_write_timeout(WRITE_TIMEOUT_SECONDS);
    for (const auto& route : application.routes) {
        server->Get(route.pattern, route.handler);
    }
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
            server->closeListeningSocket();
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
        static_cast<Server&>(*server).closeListeningSocket();
        _closeConnections();
    }
}

bool ServerAdapter::isListening() const {
    std::lock_guard lock(_mutex);
    return !_stopped && _server && _server->is_running();
}

// The library keeps no list of its connections, and its loop joins every request thread before
// it returns, so a thread idling on keep-alive or sending to a receiver that stopped reading
// would hold `stop` for seconds. Shutting down each socket accepted on our address wakes them
// all at once; the library still closes the descriptors itself.
void ServerAdapter::_closeConnections() const {
#ifdef __linux__
    sockaddr_in own{};
    if (::inet_pton(AF_INET, _host.c_str(), &own.sin_addr) != 1) {
        return;
    }
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        return;
    }
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) {
            continue;
        }
        struct stat info {};
        if (::fstat(static_cast<int>(fd), &info) != 0 || !S_ISSOCK(info.st_mode)) {
            continue;
        }
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            local.sin_family != AF_INET || local.sin_port != htons(static_cast<uint16_t>(_port)) ||
            (own.sin_addr.s_addr != INADDR_ANY && local.sin_addr.s_addr != own.sin_addr.s_addr)) {
            continue;
        }
        sockaddr_in peer{};
        length = sizeof peer;
        if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &length) == 0) {
            ::shutdown(static_cast<int>(fd), SHUT_RDWR);
        }
    }
    ::closedir(dir);
#endif
}

}  // namespace welmo
