#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "welmo/media/casting/cast/CastClient.h"
#include "welmo/media/casting/cast/CastProtocol.h"

namespace spdlog {
class logger;
}

namespace welmo::cast {

// The TLS connection to one device: framing, the write queue, the virtual connection to the
// receiver, the heartbeat and its silence watch, reconnection with its timings. It answers the
// transport namespaces itself and hands every other message on. Everything but localAddress()
// runs on the io_context's one thread, the callbacks too.
class CastChannel {
public:
    struct Callbacks {
        // The connection is up (again) and the receiver's virtual connection asked for.
        std::function<void()> opened;
        // A message outside the transport namespaces, or a CLOSE from an application.
        std::function<void(const Message&)> message;
        // CONNECTING, CONNECTED, LOST, FAILED, FAILED_RESOLVE, DISCONNECTED, with the reason of a
        // failure or loss.
        std::function<void(const ConnectionStatus&)> status;
    };

    CastChannel(asio::io_context& io, DeviceInfo info, ChannelTimings timings, std::shared_ptr<spdlog::logger> log,
                Callbacks callbacks);
    ~CastChannel();
    CastChannel(const CastChannel&) = delete;
    CastChannel& operator=(const CastChannel&) = delete;

    // Connects; the first attempt must be ready (see markReady) within `readyTimeout`.
    void open(std::chrono::milliseconds readyTimeout);
    // The receiver has answered: connected (again).
    void markReady();
    // Sends `last` and leaves the receiver, then closes; DISCONNECTED when it was connected or trying.
    void close(const std::vector<Message>& last);
    void send(const Message& message);

    bool isConnected() const;
    // Opening, connected or reconnecting.
    bool isActive() const;
    bool isOpening() const;
    // The address of this end of the current or last connection; any thread.
    std::optional<std::string> localAddress() const;

private:
    enum class Phase { Idle, Connecting, Connected, Reconnecting, Closed };
    struct Link;

    void connectLink(std::chrono::milliseconds timeout);
    void onLinkOpen(const std::shared_ptr<Link>& link);
    void lose(const std::shared_ptr<Link>& link, const std::string& reason);
    void scheduleRetry(const std::string& reason);
    void finish(CastConnectionState state, const std::string& reason);
    void schedulePing(const std::shared_ptr<Link>& link);
    void heardSomething(const std::shared_ptr<Link>& link);
    void read(const std::shared_ptr<Link>& link);
    void write(const std::shared_ptr<Link>& link);
    void sendOn(const std::shared_ptr<Link>& link, const Message& message);
    void onFrame(const std::shared_ptr<Link>& link, const std::string& body);
    void report(CastConnectionState state, std::string reason = {});
    void stopTimers();

    asio::io_context& _io;
    DeviceInfo _info;
    ChannelTimings _timings;
    std::shared_ptr<spdlog::logger> _log;
    Callbacks _callbacks;
    asio::ssl::context _tls;
    asio::steady_timer _pingTimer;
    asio::steady_timer _silenceTimer;
    asio::steady_timer _attemptTimer;
    asio::steady_timer _retryTimer;

    Phase _phase = Phase::Idle;
    std::shared_ptr<Link> _link;
    std::uint64_t _silenceGeneration = 0;
    int _attempt = 0;

    mutable std::mutex _addressMutex;
    std::optional<std::string> _localAddress;
};

}  // namespace welmo::cast
