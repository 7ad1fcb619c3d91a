#pragma once

#include <map>
#include <memory>
#include <string>

namespace welmo::fakecast {

// Serves fixed bodies over HTTP on 127.0.0.1 (byte ranges included) for the receiver to fetch.
class TinyHttpServer {
public:
    TinyHttpServer();
    ~TinyHttpServer();
    TinyHttpServer(const TinyHttpServer&) = delete;
    TinyHttpServer& operator=(const TinyHttpServer&) = delete;

    // Serves `body` at `path` ("/movie.mp4") with that content type. Call before fetching.
    void serve(const std::string& path, std::string body, std::string contentType);
    // "http://127.0.0.1:PORT" + path
    std::string url(const std::string& path) const;

private:
    class Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace welmo::fakecast
