/*
 * Keeps one TLS connection to a Cast device going on an asio io_context and reports its state
 * through callbacks. open starts a Link; the TCP connect, the TLS handshake and onLinkOpen follow,
 * and markReady ends the attempt. Incoming frames reach onFrame, which deals with heartbeats and
 * the receiver's CLOSE and hands other text messages on. A failing link ends in lose, which gives
 * up on a first connection but retries an established one. Handlers compare their link with _link,
 * so that a late one does not disturb the link that replaced its own.
 */
#include "welmo/media/casting/cast/CastChannel.h"

#include <array>
#include <deque>

#include <fmt/format.h>

#include "welmo/media/casting/cast/Framing.h"
#include "welmo/utils/Logging.h"

namespace welmo::cast {

namespace {

using asio::ip::tcp;

// Used in failure texts, with a decimal only where needed: 15000 ms gives "15 s", 1500 ms gives
// "1.5 s".
std::string seconds(std::chrono::milliseconds ms) {
    if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
    return fmt::format("{:.1f} s", static_cast<double>(ms.count()) / 1000.0);
}

}  // namespace

// One TCP/TLS connection; a reconnection makes a new one, and handlers of an old one find it is
// no longer the current one.
struct CastChannel::Link {
    Link(asio::io_context& io, asio::ssl::context& tls) : stream(io, tls) {}
    asio::ssl::stream<tcp::socket> stream;
    // Belongs to the link because it can hold part of a frame, which must not be joined to bytes
    // of the next connection.
    FrameReader reader;
    std::array<char, 16384> buffer{};
    // Encoded frames in sending order; the front one is being written while `writing` is set.
    std::deque<std::string> out;
    bool writing = false;
    bool open = false;  // TLS is up
    bool closeWhenFlushed = false;
    std::shared_ptr<asio::steady_timer> closeGuard;

    // Closing the socket makes pending operations complete with an error. The guard is taken out
    // of the link because its handler holds the link in turn, and the two would otherwise keep
    // each other alive. The error_code overload keeps this from throwing.
    void close() {
        asio::error_code ec;
        stream.lowest_layer().close(ec);
        if (auto guard = std::exchange(closeGuard, nullptr)) guard->cancel();
    }
};

CastChannel::CastChannel(asio::io_context& io, DeviceInfo info, ChannelTimings timings,
                         std::shared_ptr<spdlog::logger> log, Callbacks callbacks)
    : _io(io),
      _info(std::move(info)),
      _timings(timings),
      _log(std::move(log)),
      _callbacks(std::move(callbacks)),
      _tls(asio::ssl::context::tls_client),
      _pingTimer(io),
      _silenceTimer(io),
      _attemptTimer(io),
      _retryTimer(io) {
    // Devices present self-signed certificates; device authentication is not done.
    _tls.set_verify_mode(asio::ssl::verify_none);
}

// Sends no CLOSE and reports nothing; close does both and has to come first where they are wanted.
CastChannel::~CastChannel() {
    stopTimers();
    if (_link) _link->close();
}

bool CastChannel::isConnected() const { return _phase == Phase::Connected && _link && _link->open; }
bool CastChannel::isOpening() const { return _phase == Phase::Connecting; }
bool CastChannel::isActive() const {
    return _phase == Phase::Connecting || _phase == Phase::Connected || _phase == Phase::Reconnecting;
}

// Has its own mutex, so other threads can ask without going through the io_context. The address
// outlives a lost link until the next one overwrites it.
std::optional<std::string> CastChannel::localAddress() const {
    std::lock_guard lock(_addressMutex);
    return _localAddress;
}

void CastChannel::report(CastConnectionState state, std::string reason) {
    if (_callbacks.status) _callbacks.status(ConnectionStatus{state, std::move(reason)});
}

void CastChannel::stopTimers() {
    _pingTimer.cancel();
    _silenceTimer.cancel();
    _attemptTimer.cancel();
    _retryTimer.cancel();
}

// One deadline covers the whole attempt: TCP, TLS and the wait for markReady.
void CastChannel::open(std::chrono::milliseconds readyTimeout) {
    _phase = Phase::Connecting;
    _attempt = 0;
    report(CastConnectionState::Connecting);
    connectLink(readyTimeout);
}

void CastChannel::connectLink(std::chrono::milliseconds timeout) {
    asio::error_code ec;
    // Parses a dotted IPv4 address and does no name lookup, so a host name or an IPv6 address ends
    // in FailedResolve without a retry.
    const auto address = asio::ip::make_address_v4(_info.host, ec);
    if (ec) {
        _log->error("Cannot resolve the address '{}' of '{}'", _info.host, _info.friendlyName);
        finish(CastConnectionState::FailedResolve,
               fmt::format("Could not resolve the address '{}' of the device '{}'", _info.host, _info.friendlyName));
        return;
    }
    auto link = std::make_shared<Link>(_io, _tls);
    _link = link;
    _attemptTimer.expires_after(timeout);
    _attemptTimer.async_wait([this, link, timeout](const asio::error_code& error) {
        // An error means the timer was cancelled or set anew. The link is checked too, because a
        // timer that has already expired can no longer be cancelled.
        if (error || link != _link) return;
        if (_phase == Phase::Reconnecting) return lose(link, fmt::format("no answer for {}", seconds(timeout)));
        lose(link, link->open ? fmt::format("the device did not get ready within {}", seconds(timeout))
                              : fmt::format("no connection within {}", seconds(timeout)));
    });
    _log->info("Connecting to '{}' at {}:{}", _info.friendlyName, _info.host, _info.port);
    link->stream.lowest_layer().async_connect(tcp::endpoint(address, _info.port), [this, link](const asio::error_code& error) {
        // Comes before the error check: closing a link completes its operations with an error,
        // which must not count as a failure of the link that replaced it.
        if (link != _link) return;
        if (error) return lose(link, "the connection failed: " + error.message());
        asio::error_code ignored;
        link->stream.lowest_layer().set_option(tcp::no_delay(true), ignored);
        const auto local = link->stream.lowest_layer().local_endpoint(ignored);
        if (!ignored) {
            std::lock_guard lock(_addressMutex);
            _localAddress = local.address().to_string();
        }
        link->stream.async_handshake(asio::ssl::stream_base::client, [this, link](const asio::error_code& error) {
            if (link != _link) return;
            if (error) return lose(link, "the TLS handshake failed: " + error.message());
            onLinkOpen(link);
        });
    });
}

void CastChannel::onLinkOpen(const std::shared_ptr<Link>& link) {
    // Has to be set before `opened` runs, because send drops messages while the link is not open.
    // CONNECT is queued first, ahead of what `opened` may send. The phase does not change here,
    // and the attempt timer runs on until markReady.
    link->open = true;
    sendOn(link, jsonMessage(RECEIVER_ID, NS_CONNECTION, makeConnect()));
    heardSomething(link);
    schedulePing(link);
    read(link);
    if (_callbacks.opened) _callbacks.opened();
}

// Needed after a reconnection as well: without it the attempt timer would drop the new link too.
// Zeroing _attempt gives the next loss its full number of retries. In other phases the call does
// nothing, so a late one cannot revive a closed channel.
void CastChannel::markReady() {
    if (_phase != Phase::Connecting && _phase != Phase::Reconnecting) return;
    _attemptTimer.cancel();
    _retryTimer.cancel();
    _attempt = 0;
    _phase = Phase::Connected;
    report(CastConnectionState::Connected);
}

void CastChannel::finish(CastConnectionState state, const std::string& reason) {
    _phase = Phase::Closed;
    stopTimers();
    // Reported last, so that the callback finds the channel closed and its timers stopped.
    report(state, reason);
}

// Every failure of a link ends here: a failed first connection, a lost one, a failed retry.
void CastChannel::lose(const std::shared_ptr<Link>& link, const std::string& reason) {
    if (link != _link) return;
    link->close();
    _link.reset();
    _pingTimer.cancel();
    _silenceTimer.cancel();
    _attemptTimer.cancel();
    switch (_phase) {
        case Phase::Connecting:
            _log->error("Could not connect to '{}': {}", _info.friendlyName, reason);
            finish(CastConnectionState::Failed, fmt::format("Could not connect to the device '{}' at {}:{}: {}",
                                                            _info.friendlyName, _info.host, _info.port, reason));
            break;
        case Phase::Connected:
            _log->warn("Lost the connection to '{}': {}", _info.friendlyName, reason);
            _phase = Phase::Reconnecting;
            _attempt = 0;
            report(CastConnectionState::Lost, reason);
            scheduleRetry(reason);
            break;
        case Phase::Reconnecting:
            ++_attempt;
            _log->warn("Reconnection {} of {} to '{}' failed: {}", _attempt, _timings.reconnectTries, _info.friendlyName,
                       reason);
            scheduleRetry(reason);
            break;
        case Phase::Idle:
        case Phase::Closed:
            break;
    }
}

void CastChannel::scheduleRetry(const std::string& reason) {
    // _attempt counts failed retries since the loss. With reconnectTries 5, the fifth failure
    // makes it 5 and the channel gives up; with 0 it gives up at the loss itself.
    if (_attempt >= _timings.reconnectTries) {
        const std::string why = fmt::format("gave up after {} reconnection attempts: {}", _attempt, reason);
        _log->error("Lost the connection to '{}': {}", _info.friendlyName, why);
        finish(CastConnectionState::Failed, why);
        return;
    }
    _retryTimer.expires_after(_timings.reconnectDelay);
    _retryTimer.async_wait([this](const asio::error_code& error) {
        // close may have run after the timer expired, so the phase is checked again before a new
        // link is made.
        if (error || _phase != Phase::Reconnecting) return;
        connectLink(_timings.lostAfter);
    });
}

void CastChannel::close(const std::vector<Message>& last) {
    const bool wasActive = isActive();
    _phase = Phase::Closed;
    stopTimers();
    // With _link emptied first, the old link's handlers no longer lead to lose, so a deliberate
    // close cannot start a reconnection. It is also why sendOn is used below: send would find no
    // link.
    if (auto link = std::exchange(_link, nullptr)) {
        if (link->open) {
            for (const auto& message : last) sendOn(link, message);
            sendOn(link, jsonMessage(RECEIVER_ID, NS_CONNECTION, makeClose()));
            link->closeWhenFlushed = true;
            // Do not wait long for a peer that does not read.
            link->closeGuard = std::make_shared<asio::steady_timer>(_io, std::chrono::seconds(1));
            link->closeGuard->async_wait([link](const asio::error_code& error) {
                if (!error) link->close();
            });
            // sendOn starts writing at once, so an idle link here has nothing left to flush.
            // Otherwise write closes it after the last frame, or the guard does after a second.
            if (!link->writing) link->close();
        } else {
            link->close();
        }
    }
    // A channel that already failed is in phase Closed, so its Failed report is not followed by
    // Disconnected.
    if (wasActive) {
        _log->info("Disconnected from '{}'", _info.friendlyName);
        report(CastConnectionState::Disconnected);
    }
}

// Pings at a fixed interval, whatever else is sent. lostAfter has to be longer than this interval,
// or a quiet device would be given up before it is asked for an answer.
void CastChannel::schedulePing(const std::shared_ptr<Link>& link) {
    _pingTimer.expires_after(_timings.heartbeatInterval);
    _pingTimer.async_wait([this, link](const asio::error_code& error) {
        if (error || link != _link) return;
        sendOn(link, jsonMessage(RECEIVER_ID, NS_HEARTBEAT, makePing()));
        schedulePing(link);
    });
}

void CastChannel::heardSomething(const std::shared_ptr<Link>& link) {
    // Restarting the timer cannot recall a handler that is already queued. Its older generation
    // number shows that something was heard since, and it does nothing.
    const std::uint64_t generation = ++_silenceGeneration;
    _silenceTimer.expires_after(_timings.lostAfter);
    _silenceTimer.async_wait([this, link, generation](const asio::error_code& error) {
        if (error || link != _link || generation != _silenceGeneration) return;
        lose(link, fmt::format("no answer for {}", seconds(_timings.lostAfter)));
    });
}

void CastChannel::read(const std::shared_ptr<Link>& link) {
    link->stream.async_read_some(asio::buffer(link->buffer), [this, link](const asio::error_code& error, std::size_t n) {
        if (link != _link) return;
        if (error) {
            // stream_truncated means the peer closed the TCP connection without ending TLS
            // properly; to the user that is the same as a normal end.
            return lose(link, error == asio::error::eof || error == asio::ssl::error::stream_truncated
                                  ? "the device closed the connection"
                                  : error.message());
        }
        auto bodies = link->reader.feed(link->buffer.data(), n);
        for (const auto& body : bodies) {
            onFrame(link, body);
            // Handling a frame may lose or close the link, and the frames still waiting in
            // `bodies` are then dropped.
            if (link != _link) return;
        }
        if (link->reader.oversized()) {
            _log->error("Closing the connection to '{}': a message of {} bytes is larger than {} bytes",
                        _info.friendlyName, link->reader.refusedLength(), MAX_MESSAGE_SIZE);
            return lose(link, "the device sent an oversized message");
        }
        read(link);
    });
}

void CastChannel::send(const Message& message) {
    if (_link && _link->open) sendOn(_link, message);
}

void CastChannel::sendOn(const std::shared_ptr<Link>& link, const Message& message) {
    std::string frame;
    try {
        frame = encodeFrame(encodeMessage(message));
    } catch (const std::length_error& e) {
        _log->error("Not sending to '{}': {}", _info.friendlyName, e.what());
        // A message too long to encode is dropped and the link stays up.
        return;
    }
    link->out.push_back(std::move(frame));
    if (!link->writing) write(link);
}

void CastChannel::write(const std::shared_ptr<Link>& link) {
    link->writing = true;
    // One write runs at a time, since a TLS stream does not allow overlapping ones. The buffer
    // points into the front string, which stays put while push_back adds others and is popped only
    // after the write.
    asio::async_write(link->stream, asio::buffer(link->out.front()),
                      [this, link](const asio::error_code& error, std::size_t) {
                          if (error) {
                              link->writing = false;
                              if (link == _link) lose(link, "sending failed: " + error.message());
                              return;
                          }
                          link->out.pop_front();
                          if (!link->out.empty()) return write(link);
                          link->writing = false;
                          if (link->closeWhenFlushed) link->close();
                      });
}

void CastChannel::onFrame(const std::shared_ptr<Link>& link, const std::string& body) {
    // Whatever arrives proves the device alive, even a malformed or binary message, so this comes
    // before the checks.
    heardSomething(link);
    auto message = decodeMessage(body);
    if (!message) {
        _log->warn("Dropped a malformed message of {} bytes from '{}'", body.size(), _info.friendlyName);
        return;
    }
    if (message->binary) return;
    // A CLOSE from another source than the receiver itself does not end the link; it goes to the
    // message callback.
    const bool transport = message->ns == NS_HEARTBEAT || (message->ns == NS_CONNECTION && message->sourceId == RECEIVER_ID);
    if (!transport) {
        if (_callbacks.message) _callbacks.message(*message);
        return;
    }
    auto payload = parsePayload(message->payload);
    if (!payload) {
        _log->warn("Dropped a message without a JSON type on {} from '{}'", message->ns, _info.friendlyName);
        return;
    }
    if (message->ns == NS_HEARTBEAT) {
        // A PONG needs no branch: the silence timer was restarted above.
        if (payload->type == "PING") sendOn(link, jsonMessage(message->sourceId, NS_HEARTBEAT, makePong()));
    } else if (payload->type == "CLOSE") {
        lose(link, "the device closed the connection");
    }
}

}  // namespace welmo::cast
