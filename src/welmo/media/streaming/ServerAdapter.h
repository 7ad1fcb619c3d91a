#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "welmo/utils/Loggable.h"

namespace welmo {

// What the server serves: routes (a full-match pattern on the decoded path, its handler and the
// method, GET also answering HEAD) and a hook that sees every answer just before it is written,
// routed or not.
struct WebApplication {
    struct Route {
        std::string pattern;
        httplib::Server::Handler handler;
        std::string method = "GET";
    };
    std::vector<Route> routes;
    httplib::Server::Handler beforeAnswer;
    // Answers a GET or HEAD that the server refused before routing for a Range header of a unit
    // it does not know, which is to be ignored; false leaves the refusal as it is.
    std::function<bool(const httplib::Request&, httplib::Response&)> answerWithoutRange;
};

// Writes the server's request lines into the application log instead of printing them:
// one access line per answer at information level, and an error line before it for error answers.
class RequestHandler : public Loggable {
public:
    void logRequest(const httplib::Request& request, const httplib::Response& response) const;
    void logError(const httplib::Request& request, const httplib::Response& response) const;
};

// Sends `length` bytes of the open file `fd`, from `offset`, as the body bytes that
// `sink.write(placeholder, length)` stands for: straight from the file to the connection's socket,
// without a copy through user space, when the request is served by a ServerAdapter. `placeholder`
// must span `length` bytes; they are never read. Nothing when the request is served elsewhere
// (the caller then copies); otherwise whether the bytes went out.
std::optional<bool> writeFileRange(httplib::DataSink& sink, int fd, uint64_t offset, const char* placeholder,
                                   std::size_t length);

// What one client may hold of the server.
struct ConnectionLimits {
    // From the first byte of a request until its request line, headers and any body are in.
    std::chrono::milliseconds requestDeadline{4000};
    // Connections open at once from one address; more are closed unanswered. This computer's
    // own addresses are not bound.
    std::size_t connectionsPerAddress = 16;
};

// Runs the HTTP server for one host and port on the calling thread, and shuts it down from another.
class ServerAdapter : public Loggable {
public:
    // Requests served at once; more connections wait in the queue.
    static constexpr std::size_t THREAD_COUNT = 64;

    ServerAdapter(std::string host, int port, ConnectionLimits limits = {});
    ~ServerAdapter() override;

    const std::string& host() const { return _host; }
    int port() const { return _port; }

    // Builds the server, binds host:port and serves `application` until `stop`. Returns false
    // when the address cannot be bound or `stop` came first.
    bool run(const WebApplication& application);
    // Ends the serving loop and cuts every open connection, so `run` returns promptly even while
    // files are being sent. May be called at any time, from any thread, more than once.
    void stop();
    // True once the server accepts connections (and until it is stopped).
    bool isListening() const;

private:
    std::string _host;
    int _port;
    ConnectionLimits _limits;
    RequestHandler _requestHandler;
    mutable std::mutex _mutex;
    bool _stopped = false;
    std::shared_ptr<httplib::Server> _server;
};

}  // namespace welmo
