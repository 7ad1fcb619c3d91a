/*
 * Runs an HTTP server on a thread of its own and answers GET requests from a map of path to body
 * and content type. The constructor binds a free port, starts the thread and waits for it to
 * listen. serve() and the request handler share the map under one mutex, so paths can be added
 * while the server runs.
 */
#include "support/fakecast/TinyHttpServer.h"

#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <httplib.h>

namespace welmo::fakecast {

class TinyHttpServer::Impl {
public:
    Impl() {
        _server.Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(_mutex);
            auto it = _files.find(request.path);
            if (it == _files.end()) {
                response.status = 404;
                return;
            }
            response.set_content(it->second.first, it->second.second.c_str());
        });
        _port = _server.bind_to_any_port("127.0.0.1");
        if (_port <= 0) throw std::runtime_error("TinyHttpServer: cannot bind");
        _thread = std::thread([this] { _server.listen_after_bind(); });
        // Waits up to about one second (500 times 2 ms) for the accept loop to start.
        for (int i = 0; i < 500 && !_server.is_running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    ~Impl() {
        // stop() ends listen_after_bind(), without which join() would wait forever.
        _server.stop();
        _thread.join();
    }

    httplib::Server _server;
    std::thread _thread;
    int _port = 0;
    std::mutex _mutex;
    std::map<std::string, std::pair<std::string, std::string>> _files;
};

TinyHttpServer::TinyHttpServer() : _impl(std::make_unique<Impl>()) {}
TinyHttpServer::~TinyHttpServer() = default;

void TinyHttpServer::serve(const std::string& path, std::string body, std::string contentType) {
    std::lock_guard lock(_impl->_mutex);
    _impl->_files[path] = {std::move(body), std::move(contentType)};
}

std::string TinyHttpServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(_impl->_port) + path;
}

}  // namespace welmo::fakecast
