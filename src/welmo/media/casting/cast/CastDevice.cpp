// Under ThreadSanitizer GCC warns (-Wtsan) wherever Asio's handlers are instantiated: their fenced
// blocks use std::atomic_thread_fence, which it cannot instrument. The handlers also run under the
// scheduler's mutex, which it does see. This must come before the first include.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <fmt/format.h>

#include "welmo/media/casting/CastException.h"
#include "welmo/media/casting/cast/CastClient.h"
#include "welmo/media/casting/cast/CastProtocol.h"
#include "welmo/media/casting/cast/Framing.h"
#include "welmo/utils/Logging.h"

namespace welmo::cast {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Whole seconds print without decimals, the rest with one: 15000 ms gives "15 s", 1500 ms gives
// "1.5 s".
std::string seconds(std::chrono::milliseconds ms) {
    if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
    return fmt::format("{:.1f} s", static_cast<double>(ms.count()) / 1000.0);
}

// Compact JSON on one line. Text that is not valid UTF-8, for example in a title, gets replacement
// characters here; the default error handler would throw out of the I/O handler instead.
std::string dump(const nlohmann::json& json) {
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The end of a wait on the I/O thread: empty when it went well, else the message for the user.
// A text rather than an exception crosses the threads, so no exception object is shared.
using Outcome = std::promise<std::string>;

// One connection attempt and, if it succeeds, the connection itself. The pending handlers share
// ownership, so the object outlives its removal from `_channel`; comparing the two pointers is how
// a late handler finds out that its connection has been given up.
struct Channel {
    Channel(asio::io_context& io, asio::ssl::context& tls) : stream(io, tls) {}
    asio::ssl::stream<tcp::socket> stream;
    FrameReader reader;
    std::array<char, 16384> buffer{};
    // Encoded frames waiting to go out. The front one is being written while `writing` is true and
    // must stay in place until that write completes.
    std::deque<std::string> out;
    bool writing = false;
    bool open = false;        // TLS is up
    // Set when the user closes: the socket is closed once `out` has drained, so the CLOSE messages
    // still leave.
    bool closeWhenFlushed = false;
    // Limits how long that drain may take. Its handler holds the channel, so close() cancels it to
    // release both early.
    std::shared_ptr<asio::steady_timer> closeGuard;

    // Closes the socket without a TLS shutdown exchange and ignores the error, so a second call
    // does no harm. Operations still pending complete with an error and let go of the channel.
    void close() {
        asio::error_code ec;
        stream.lowest_layer().close(ec);
        if (auto guard = std::exchange(closeGuard, nullptr)) guard->cancel();
    }
};

}  // namespace

// Holds the connection state and runs one I/O thread per device. Public methods post their work to
// that thread; connect, disconnect and load then wait on a promise which the thread fulfils. A
// connection goes through TCP, TLS, CONNECT and GET_STATUS, and counts as connected when the first
// RECEIVER_STATUS arrives. From there receiver statuses decide which application is joined, and
// media statuses track the session and settle a pending load. Failures of a channel meet in
// lose(), which picks between giving up and retrying.
class CastDevice::Impl {
public:
    // `owner` is used for its address in the logger's name and is not kept. The work guard keeps
    // run() from returning while the queue is empty, as it is before the first connect.
    Impl(CastDevice* owner, DeviceInfo info, ChannelTimings timings)
        : _info(std::move(info)),
          _timings(timings),
          _log(logging::getLogger(fmt::format("CastDevice:({})", static_cast<const void*>(owner)))),
          _tls(asio::ssl::context::tls_client),
          _work(asio::make_work_guard(_io)),
          _pingTimer(_io),
          _silenceTimer(_io),
          _attemptTimer(_io),
          _retryTimer(_io) {
        // Devices present self-signed certificates; device authentication is not done.
        _tls.set_verify_mode(asio::ssl::verify_none);
        // Started last, when the members the handlers use have been constructed.
        _thread = std::thread([this] {
            logging::setThreadName("cast-" + _info.friendlyName);
            _io.run();
        });
    }

    // Clearing the listeners comes first, so the DISCONNECTED that shutDown() reports reaches
    // nobody. Then the work guard goes and the channel is closed; run() returns when the last
    // handler has finished. With a device that does not read, that can take the one second of the
    // close guard.
    ~Impl() {
        {
            // Whoever listened may be going away with us.
            std::lock_guard lock(_listenerMutex);
            _receiverListener = nullptr;
            _mediaListener = nullptr;
            _connectionListener = nullptr;
        }
        _work.reset();
        asio::post(_io, [this] { shutDown(); });
        if (_thread.get_id() == std::this_thread::get_id()) {
            _thread.detach();
        } else {
            _thread.join();
        }
    }

    const DeviceInfo& info() const { return _info; }

    // Returns a copy under the lock, since the I/O thread may write the address at the same time.
    // The value stays after a loss or a disconnect until another connection opens.
    std::string localAddress() const {
        std::lock_guard lock(_localMutex);
        return _localAddress;
    }

    // Shared by the three setters. The lock is the one report() and deliver() take to copy a
    // listener, so replacing one during a callback is possible; the callback already under way
    // finishes with the old one.
    template <typename Listener>
    void set(Listener& slot, Listener listener) {
        std::lock_guard lock(_listenerMutex);
        slot = std::move(listener);
    }

    // Public because the setters of CastDevice pass a slot to set(), and an enclosing class has no
    // access to the private members of a nested one.
    ReceiverStatusListener _receiverListener;
    MediaStatusListener _mediaListener;
    ConnectionStatusListener _connectionListener;
    std::mutex _listenerMutex;
    // Our end of the latest connection that opened: the address the device reaches us on.
    mutable std::mutex _localMutex;
    std::string _localAddress;

    void connect(std::chrono::milliseconds timeout) {
        // Shared between caller and handler: the caller may stop waiting and return before the
        // handler has set the result.
        auto promise = std::make_shared<Outcome>();
        auto future = promise->get_future();
        asio::post(_io, [this, promise, timeout] { beginConnect(promise, timeout); });
        // The attempt timer on the I/O thread runs for `timeout` and answers with the actual
        // reason. The extra 5 s let that answer arrive first: with 15 s the timer fires at 15 s,
        // while this wait ends at 20 s.
        if (future.wait_for(timeout + std::chrono::seconds(5)) != std::future_status::ready) {
            throw CastException(fmt::format("The device '{}' did not get ready within {}", _info.friendlyName,
                                            seconds(timeout)));
        }
        if (auto error = future.get(); !error.empty()) throw CastException(error);
    }

    void disconnect() {
        auto promise = std::make_shared<Outcome>();
        auto future = promise->get_future();
        asio::post(_io, [this, promise] {
            closeByUser();
            promise->set_value({});
        });
        // On the I/O thread itself the wait would block the very handler it waits for, so there
        // the close is just queued. Elsewhere the wait ends after 5 s at the latest, without an
        // error.
        if (_thread.get_id() != std::this_thread::get_id()) {
            future.wait_for(std::chrono::seconds(5));
        }
    }

    void load(const LoadRequest& request, std::chrono::milliseconds timeout) {
        auto promise = std::make_shared<Outcome>();
        auto future = promise->get_future();
        // The id lets the time-out below withdraw this load and no other.
        const std::uint64_t id = ++_loadCounter;
        asio::post(_io, [this, promise, request, id] { beginLoad(request, promise, id); });
        // The one time limit of a load; nothing on the I/O thread watches it. It covers launching
        // the application as well as loading the media.
        if (future.wait_for(timeout) != std::future_status::ready) {
            asio::post(_io, [this, id] {
                // By the time this runs a newer load may have taken the slot, hence the comparison
                // of ids.
                if (_load && _load->id == id) _load.reset();
            });
            throw CastException(fmt::format("The device '{}' did not start the media within {}",
                                            _info.friendlyName, seconds(timeout)));
        }
        if (auto error = future.get(); !error.empty()) throw CastException(error);
    }

    void quitApp() {
        // The state is checked inside the handler, on the thread that owns it. Checking in the
        // caller would race with a status or a loss that changes `_app`.
        asio::post(_io, [this] {
            if (!isConnected() || !_app) return;
            sendReceiver({{"type", "STOP"}, {"sessionId", _app->sessionId}, {"requestId", nextRequestId()}});
        });
    }

    void setVolume(double level) {
        asio::post(_io, [this, level] {
            if (!isConnected()) return;
            // Carries the level alone, and setVolumeMuted the mute flag alone, so neither
            // overwrites the other's setting. The level is passed on as given, without clamping.
            sendReceiver({{"type", "SET_VOLUME"}, {"volume", {{"level", level}}}, {"requestId", nextRequestId()}});
        });
    }

    void setVolumeMuted(bool muted) {
        asio::post(_io, [this, muted] {
            if (!isConnected()) return;
            sendReceiver({{"type", "SET_VOLUME"}, {"volume", {{"muted", muted}}}, {"requestId", nextRequestId()}});
        });
    }

    void mediaCommand(std::string type) {
        asio::post(_io, [this, type = std::move(type)] {
            // The session id can outlive the virtual connection: after a loss `_mediaSessionId` is
            // kept while `_joinedTransport` is cleared. A command in that gap is dropped, not
            // queued.
            if (!isConnected() || !_mediaSessionId || _joinedTransport.empty()) return;
            sendMedia(makeMediaCommand(type, *_mediaSessionId, nextRequestId()));
        });
    }

    void seek(double position) {
        asio::post(_io, [this, position] {
            if (!isConnected() || !_mediaSessionId || _joinedTransport.empty()) return;
            sendMedia(makeSeek(*_mediaSessionId, position, nextRequestId()));
        });
    }

private:
    // Idle or Closed goes to Connecting with connect(), and to Connected with the first receiver
    // status. A loss leads to Reconnecting and from there back to Connected, or to Closed when the
    // tries run out. Closed is not final: connect() may start again from it.
    enum class Phase { Idle, Connecting, Connected, Reconnecting, Closed };

    // A load that has not been settled. Without `requestId` it waits for the application to run;
    // with it, for the reply; with `mediaSessionId`, for that session to become active.
    struct LoadOperation {
        std::uint64_t id = 0;
        LoadRequest request;
        std::shared_ptr<Outcome> promise;
        std::optional<std::int64_t> requestId;  // set once the LOAD went out
        std::optional<std::int64_t> mediaSessionId;  // from the reply to the LOAD
    };

    // ---- connection ----------------------------------------------------------------------------

    bool isConnected() const { return _phase == Phase::Connected && _channel && _channel->open; }

    // Runs on the I/O thread. While connected or retrying there is nothing to start and the caller
    // is answered at once; a second connect during the first is refused, as `_connectPromise`
    // holds one waiter.
    void beginConnect(std::shared_ptr<Outcome> promise, std::chrono::milliseconds timeout) {
        if (_phase == Phase::Connected || _phase == Phase::Reconnecting) {
            promise->set_value({});
            return;
        }
        if (_phase == Phase::Connecting) {
            promise->set_value(fmt::format("The device '{}' is already connecting", _info.friendlyName));
            return;
        }
        _connectPromise = std::move(promise);
        _phase = Phase::Connecting;
        // A new connect starts without the transports of an earlier connection. A reconnection
        // does not pass through here and keeps `_sessionTransport`, by which it recognises the
        // session.
        _joinedTransport.clear();
        _sessionTransport.clear();
        _closedTransport.clear();
        _app.reset();
        _mediaSessionId.reset();
        report(CONNECTION_CONNECTING);
        openChannel(timeout);
    }

    void openChannel(std::chrono::milliseconds timeout) {
        asio::error_code ec;
        // Accepts a dotted IPv4 address and does no name lookup, so a host name ends in
        // FAILED_RESOLVE. That outcome is not retried.
        const auto address = asio::ip::make_address_v4(_info.host, ec);
        if (ec) {
            _log->error("Cannot resolve the address '{}' of '{}'", _info.host, _info.friendlyName);
            _phase = Phase::Closed;
            report(CONNECTION_FAILED_RESOLVE);
            failConnect(fmt::format("Could not resolve the address '{}' of the device '{}'", _info.host,
                                    _info.friendlyName));
            return;
        }
        auto channel = std::make_shared<Channel>(_io, _tls);
        // From here on handlers of an earlier channel see a different pointer and return without
        // effect.
        _channel = channel;
        // Covers TCP, TLS and the wait for the first receiver status together, not each step anew.
        // becomeConnected() stops it.
        _attemptTimer.expires_after(timeout);
        _attemptTimer.async_wait([this, channel, timeout](const asio::error_code& error) {
            if (error || channel != _channel) return;
            lose(channel, channel->open ? fmt::format("the device did not get ready within {}", seconds(timeout))
                                        : fmt::format("no connection within {}", seconds(timeout)));
        });
        _log->info("Connecting to '{}' at {}:{}", _info.friendlyName, _info.host, _info.port);
        channel->stream.lowest_layer().async_connect(
            tcp::endpoint(address, _info.port), [this, channel](const asio::error_code& error) {
                // Checked before the error: closing a channel that was given up also completes
                // this handler with an error, which must not count as a failure of its successor.
                if (channel != _channel) return;
                if (error) return lose(channel, "the connection failed: " + error.message());
                asio::error_code ignored;
                channel->stream.lowest_layer().set_option(tcp::no_delay(true), ignored);
                channel->stream.async_handshake(asio::ssl::stream_base::client,
                                                [this, channel](const asio::error_code& error) {
                                                    if (channel != _channel) return;
                                                    if (error) {
                                                        return lose(channel,
                                                                    "the TLS handshake failed: " + error.message());
                                                    }
                                                    onChannelOpen(channel);
                                                });
            });
    }

    // TLS is up, but the phase stays Connecting or Reconnecting until the answer to GET_STATUS
    // arrives.
    void onChannelOpen(const std::shared_ptr<Channel>& channel) {
        channel->open = true;
        asio::error_code ec;
        const auto local = channel->stream.lowest_layer().local_endpoint(ec);
        if (!ec) {
            std::lock_guard lock(_localMutex);
            _localAddress = local.address().to_string();
        }
        // CONNECT has to go first: it opens the virtual connection to the receiver over which
        // GET_STATUS is asked. The queue keeps this order.
        send(channel, {SENDER_ID, RECEIVER_ID, NS_CONNECTION, dump({{"type", "CONNECT"}, {"origin", nlohmann::json::object()}})});
        send(channel, {SENDER_ID, RECEIVER_ID, NS_RECEIVER,
                       dump({{"type", "GET_STATUS"}, {"requestId", nextRequestId()}})});
        // Starts the silence watch now, so a device that says nothing at all after the handshake
        // is noticed too.
        heardSomething(channel);
        schedulePing(channel);
        read(channel);
    }

    // Called when a receiver status arrives during a first connection or a retry. The attempt
    // timer has to stop here, or it would drop the working channel on expiry. Resetting `_attempt`
    // gives the next loss its full number of tries.
    void becomeConnected() {
        _attemptTimer.cancel();
        _retryTimer.cancel();
        _attempt = 0;
        _phase = Phase::Connected;
        report(CONNECTION_CONNECTED);
    }

    // Every failure of a channel ends here: a failed first connection, a lost one, a failed retry.
    void lose(const std::shared_ptr<Channel>& channel, const std::string& reason) {
        // One failure can surface several times, as a read error, a write error and a time-out.
        // The first one clears `_channel`, and the others stop here, so a loss is reported and a
        // try counted once.
        if (channel != _channel) return;
        channel->close();
        _channel.reset();
        _pingTimer.cancel();
        _silenceTimer.cancel();
        _attemptTimer.cancel();
        switch (_phase) {
            case Phase::Connecting:
                _log->error("Could not connect to '{}': {}", _info.friendlyName, reason);
                _phase = Phase::Closed;
                report(CONNECTION_FAILED);
                failConnect(fmt::format("Could not connect to the device '{}' at {}:{}: {}", _info.friendlyName,
                                        _info.host, _info.port, reason));
                break;
            case Phase::Connected:
                _log->warn("Lost the connection to '{}': {}", _info.friendlyName, reason);
                _phase = Phase::Reconnecting;
                _attempt = 0;
                // The load is not repeated after a reconnection; its caller gets the reason now
                // and does not wait for the retries.
                failLoad(fmt::format("Lost the connection to the device '{}': {}", _info.friendlyName, reason));
                report(CONNECTION_LOST);
                scheduleRetry();
                break;
            case Phase::Reconnecting:
                // Counts failed tries, not started ones; scheduleRetry() compares the count with
                // the limit.
                ++_attempt;
                _log->warn("Reconnection {} of {} to '{}' failed: {}", _attempt, _timings.reconnectTries,
                           _info.friendlyName, reason);
                scheduleRetry();
                break;
            case Phase::Idle:
            case Phase::Closed:
                break;
        }
    }

    void scheduleRetry() {
        // With 5 tries, the loss leaves `_attempt` at 0 and each failed try adds one; the fifth
        // failure makes it 5 and ends in FAILED. With 1 s before each try and at most 15 s per
        // try, that takes about 80 s at the longest. A limit of 0 gives FAILED straight after
        // LOST.
        if (_attempt >= _timings.reconnectTries) {
            _log->error("Giving up on '{}' after {} reconnections", _info.friendlyName, _attempt);
            _phase = Phase::Closed;
            report(CONNECTION_FAILED);
            return;
        }
        // The media session is picked up again from the receiver's status once reconnected.
        _joinedTransport.clear();
        _retryTimer.expires_after(_timings.reconnectDelay);
        _retryTimer.async_wait([this](const asio::error_code& error) {
            // The phase is checked as well, because an expired timer whose handler is already
            // queued can no longer be cancelled. Without it a disconnect at that moment would be
            // followed by a new connection.
            if (error || _phase != Phase::Reconnecting) return;
            // A retry has no caller with a time-out of its own, so the silence limit serves as its
            // time to get ready.
            openChannel(_timings.lostAfter);
        });
    }

    // Ends whatever is going on, from any phase. Both waiting callers are answered first, then the
    // channel is flushed and closed. Called again when already closed, it reports nothing.
    void closeByUser() {
        const bool wasOpen = _phase == Phase::Connecting || _phase == Phase::Connected || _phase == Phase::Reconnecting;
        failLoad(fmt::format("The connection to the device '{}' was closed", _info.friendlyName));
        if (_phase == Phase::Connecting) {
            failConnect(fmt::format("The connection to the device '{}' was closed", _info.friendlyName));
        }
        _phase = Phase::Closed;
        _pingTimer.cancel();
        _silenceTimer.cancel();
        _attemptTimer.cancel();
        _retryTimer.cancel();
        // Detached from `_channel` before the last writes, so a read or write error during the
        // flush does not enter lose() and start a retry. The write handler keeps the channel alive
        // meanwhile.
        if (auto channel = std::exchange(_channel, nullptr)) {
            if (channel->open) {
                // Leaves the application before the receiver, the reverse of the order in which
                // they were joined.
                if (!_joinedTransport.empty()) {
                    send(channel, {SENDER_ID, _joinedTransport, NS_CONNECTION, dump({{"type", "CLOSE"}})});
                }
                send(channel, {SENDER_ID, RECEIVER_ID, NS_CONNECTION, dump({{"type", "CLOSE"}})});
                channel->closeWhenFlushed = true;
                // Do not wait long for a peer that does not read.
                channel->closeGuard = std::make_shared<asio::steady_timer>(_io, std::chrono::seconds(1));
                channel->closeGuard->async_wait([channel](const asio::error_code& error) {
                    if (!error) channel->close();
                });
                // send() starts writing immediately when the queue is idle, so this is normally
                // false and the write handler closes the socket. It applies when neither CLOSE
                // could be queued.
                if (!channel->writing) channel->close();
            } else {
                channel->close();
            }
        }
        _joinedTransport.clear();
        _sessionTransport.clear();
        _mediaSessionId.reset();
        _app.reset();
        if (wasOpen) {
            _log->info("Disconnected from '{}'", _info.friendlyName);
            report(CONNECTION_DISCONNECTED);
        }
    }

    void shutDown() {
        closeByUser();
        _retryTimer.cancel();
    }

    void failConnect(const std::string& message) {
        // Taking the promise out before setting it ensures one answer per connect; a second
        // set_value on the same promise would throw.
        if (auto promise = std::exchange(_connectPromise, nullptr)) {
            promise->set_value(message);
        }
    }

    // Rearms itself for as long as the channel is current. The first PING goes out one interval
    // after opening, and other traffic does not postpone it. With the defaults a silent device is
    // sent PINGs at 5 s and 10 s before the 15 s limit is reached.
    void schedulePing(const std::shared_ptr<Channel>& channel) {
        _pingTimer.expires_after(_timings.heartbeatInterval);
        _pingTimer.async_wait([this, channel](const asio::error_code& error) {
            if (error || channel != _channel) return;
            send(channel, {SENDER_ID, RECEIVER_ID, NS_HEARTBEAT, dump({{"type", "PING"}})});
            schedulePing(channel);
        });
    }

    // Pushes the silence limit back from now. Setting a new expiry cancels the previous wait, but
    // a handler that has already expired and is queued still runs without an error; its older
    // generation number makes it return instead of dropping a device that has just spoken.
    void heardSomething(const std::shared_ptr<Channel>& channel) {
        const std::uint64_t generation = ++_silenceGeneration;
        _silenceTimer.expires_after(_timings.lostAfter);
        _silenceTimer.async_wait([this, channel, generation](const asio::error_code& error) {
            if (error || channel != _channel || generation != _silenceGeneration) return;
            lose(channel, fmt::format("nothing heard for {}", seconds(_timings.lostAfter)));
        });
    }

    // ---- transport -----------------------------------------------------------------------------

    void read(const std::shared_ptr<Channel>& channel) {
        // One read at a time, the next being started by the handler, so `buffer` is not
        // overwritten while the reader takes from it. A read may hold part of a frame or several
        // frames.
        channel->stream.async_read_some(
            asio::buffer(channel->buffer), [this, channel](const asio::error_code& error, std::size_t n) {
                if (channel != _channel) return;
                if (error) {
                    // A peer that drops the connection without the TLS closing message gives
                    // stream_truncated instead of eof; both mean the same to the user.
                    return lose(channel, error == asio::error::eof || error == asio::ssl::error::stream_truncated
                                             ? "the device closed the connection"
                                             : error.message());
                }
                auto bodies = channel->reader.feed(channel->buffer.data(), n);
                for (const auto& body : bodies) {
                    onFrame(channel, body);
                    // A frame can end the channel, as a CLOSE from the receiver does. The
                    // remaining frames of this read then belong to a lost connection and are
                    // skipped.
                    if (channel != _channel) return;
                }
                // Looked at after the loop, so complete frames that came before the oversized one
                // are still handled.
                if (channel->reader.oversized()) {
                    _log->error("Closing the connection to '{}': a message of {} bytes is larger than {} bytes",
                                _info.friendlyName, channel->reader.refusedLength(), MAX_MESSAGE_SIZE);
                    return lose(channel, "the device sent an oversized message");
                }
                read(channel);
            });
    }

    // Queues the message and starts writing if no write is running. A message too long to frame is
    // logged and dropped while the connection stays up; the caller is not told.
    void send(const std::shared_ptr<Channel>& channel, const Message& message) {
        std::string frame;
        try {
            frame = encodeFrame(encodeMessage(message));
        } catch (const std::length_error& e) {
            _log->error("Not sending to '{}': {}", _info.friendlyName, e.what());
            return;
        }
        channel->out.push_back(std::move(frame));
        if (!channel->writing) write(channel);
    }

    // One async_write at a time, as a TLS stream requires; the handler starts the next until the
    // queue is empty. The buffer refers to the string in `out`, and push_back on a deque leaves
    // references to its elements valid, so send() may add frames meanwhile.
    void write(const std::shared_ptr<Channel>& channel) {
        channel->writing = true;
        asio::async_write(channel->stream, asio::buffer(channel->out.front()),
                          [this, channel](const asio::error_code& error, std::size_t) {
                              if (error) {
                                  channel->writing = false;
                                  // A channel closed by the user is no longer current, so an error
                                  // while flushing it is ignored.
                                  if (channel == _channel) lose(channel, "sending failed: " + error.message());
                                  return;
                              }
                              channel->out.pop_front();
                              if (!channel->out.empty()) return write(channel);
                              channel->writing = false;
                              if (channel->closeWhenFlushed) channel->close();
                          });
    }

    void sendReceiver(const nlohmann::json& payload) {
        if (_channel && _channel->open) send(_channel, {SENDER_ID, RECEIVER_ID, NS_RECEIVER, dump(payload)});
    }

    // Addresses the application, not the receiver, and therefore needs a joined transport; without
    // one the message is dropped.
    void sendMedia(const nlohmann::json& payload) {
        if (_channel && _channel->open && !_joinedTransport.empty()) {
            send(_channel, {SENDER_ID, _joinedTransport, NS_MEDIA, dump(payload)});
        }
    }

    // One sequence for receiver and media requests, starting at 1 and not restarted by a
    // reconnection, so a reply to an older request cannot match a newer one.
    std::int64_t nextRequestId() { return ++_requestId; }

    // ---- dispatch ------------------------------------------------------------------------------

    void onFrame(const std::shared_ptr<Channel>& channel, const std::string& body) {
        // Comes before decoding: a malformed or unknown message also shows that the device is
        // alive. An incomplete frame does not count, since it does not get here.
        heardSomething(channel);
        auto message = decodeMessage(body);
        if (!message) {
            _log->warn("Dropped a malformed message of {} bytes from '{}'", body.size(), _info.friendlyName);
            return;
        }
        if (message->binary) return;
        auto payload = parsePayload(message->payload);
        if (!payload) {
            _log->warn("Dropped a message without a JSON type on {} from '{}'", message->ns, _info.friendlyName);
            return;
        }
        if (message->ns == NS_HEARTBEAT) {
            if (payload->type == "PING") {
                // Goes back to whoever sent the PING, which need not be the receiver itself.
                send(channel, {SENDER_ID, message->sourceId, NS_HEARTBEAT, dump({{"type", "PONG"}})});
            }
        } else if (message->ns == NS_CONNECTION) {
            if (payload->type == "CLOSE") onClose(channel, message->sourceId);
        } else if (message->ns == NS_RECEIVER) {
            onReceiverMessage(*payload);
        } else if (message->ns == NS_MEDIA) {
            // Statuses from an application we have left or not joined would otherwise change the
            // current session.
            if (!_joinedTransport.empty() && message->sourceId == _joinedTransport) onMediaMessage(*payload);
        }
    }

    // A CLOSE from the receiver itself is a lost connection and leads to a retry. One from the
    // joined application ends the media session and leaves the channel up. Other sources are
    // ignored.
    void onClose(const std::shared_ptr<Channel>& channel, const std::string& source) {
        if (source == RECEIVER_ID) {
            lose(channel, "the device closed the connection");
            return;
        }
        if (!_joinedTransport.empty() && source == _joinedTransport) {
            // Another sender took over, or the user ended the application on the receiver.
            _log->info("The receiver application of '{}' closed our media session", _info.friendlyName);
            // Remembered before the clearing below. The next receiver status may still list this
            // application, and without the note onReceiverStatus() would join it again at once.
            _closedTransport = _joinedTransport;
            _joinedTransport.clear();
            _sessionTransport.clear();
            endMediaSession("the receiver application closed the session");
        }
    }

    void onReceiverMessage(const Payload& payload) {
        if (payload.type == "RECEIVER_STATUS") {
            // The same path serves replies to our requests and statuses the device sends by
            // itself; the request id is not looked at.
            onReceiverStatus(parseReceiverStatus(payload.json));
        } else if (payload.type == "LAUNCH_ERROR") {
            // Ends the pending load whatever request the error belongs to. INVALID_REQUEST below
            // is just logged, so it leaves a load waiting.
            failLoad(fmt::format("The device '{}' could not start its media player: {}", _info.friendlyName,
                                 errorReason(payload)));
        } else if (payload.type == "INVALID_REQUEST") {
            _log->warn("'{}' refused request {}: {}", _info.friendlyName, payload.requestId.value_or(0),
                       errorReason(payload));
        }
    }

    // The hub of the state machine. In order: end a session whose application is gone, complete a
    // connection or retry, tell the listeners, join the application, and send a load that was
    // waiting for it.
    void onReceiverStatus(const ParsedReceiverStatus& parsed) {
        auto app = parsed.mediaApp();
        // Uses `_sessionTransport`, which survives a loss, so this also catches an application
        // that stopped or was replaced while we were reconnecting. If the transport is unchanged
        // the session is kept and joined again below.
        if (!_sessionTransport.empty() && (!app || app->transportId != _sessionTransport)) {
            _joinedTransport.clear();
            _sessionTransport.clear();
            endMediaSession("the receiver application stopped");
        }
        // The ban on rejoining lasts while the same application is still listed; after it has
        // gone, a later one is judged afresh.
        if (!app || app->transportId != _closedTransport) _closedTransport.clear();
        _app = app;
        const bool becameReady = _phase == Phase::Connecting || _phase == Phase::Reconnecting;
        if (becameReady) becomeConnected();
        deliver(parsed.status);
        if (_phase != Phase::Connected) return;
        if (becameReady) {
            // Fulfilled after CONNECTED and the first status were delivered, so both listeners
            // have been called by the time connect() returns.
            if (auto promise = std::exchange(_connectPromise, nullptr)) promise->set_value({});
        }
        // Joins without being asked, so that media started elsewhere can be followed and
        // controlled. An application that closed our connection is left alone unless a load is
        // pending, which is a request of the user.
        if (_app && _joinedTransport.empty() && (_load || _app->transportId != _closedTransport)) {
            joinTransport();
        }
        // Second half of a load that began with LAUNCH. A status that still shows another
        // application leaves the load waiting for a later one. The test on `requestId` keeps
        // further statuses from sending the LOAD twice.
        if (_load && !_load->requestId && _app && _app->appId == DEFAULT_MEDIA_RECEIVER_APP_ID &&
            !_joinedTransport.empty()) {
            sendLoad();
        }
    }

    // Needs `_app` and an open channel. `_joinedTransport` is set before sendMedia(), which reads
    // its destination from it. GET_STATUS brings in a session that is already running, whose id
    // play, pause and seek need.
    void joinTransport() {
        _joinedTransport = _app->transportId;
        _sessionTransport = _joinedTransport;
        _closedTransport.clear();
        send(_channel, {SENDER_ID, _joinedTransport, NS_CONNECTION, dump({{"type", "CONNECT"}, {"origin", nlohmann::json::object()}})});
        sendMedia({{"type", "GET_STATUS"}, {"requestId", nextRequestId()}});
    }

    void onMediaMessage(const Payload& payload) {
        if (payload.type == "MEDIA_STATUS") {
            onMediaStatuses(payload, parseMediaStatuses(payload.json));
            return;
        }
        const bool isError = payload.type == "LOAD_FAILED" || payload.type == "LOAD_CANCELLED" ||
                             payload.type == "INVALID_REQUEST" || payload.type == "INVALID_PLAYER_STATE";
        if (!isError) return;
        // Fails the load if the error answers its LOAD request. Errors for other commands, such as
        // a refused seek, are logged and leave the load alone.
        if (_load && _load->requestId && payload.requestId == _load->requestId) {
            failLoad(fmt::format("The device '{}' could not load the media: {}", _info.friendlyName,
                                 errorReason(payload)));
        } else {
            _log->warn("'{}' refused media request {}: {}", _info.friendlyName, payload.requestId.value_or(0),
                       errorReason(payload));
        }
    }

    // Picks one status, fills its gaps, delivers it, and then checks whether it settles the
    // pending load.
    void onMediaStatuses(const Payload& payload, std::vector<MediaStatus> statuses) {
        if (statuses.empty()) {
            // An empty list with no known session is normal and must not fail a load:
            // joinTransport() asks for the status just before the LOAD goes out, and an
            // application with nothing loaded can answer with an empty list.
            if (_mediaSessionId) endMediaSession("no media");
            return;
        }
        // Prefers the session already followed; if it is not in the list, the first entry is taken
        // and becomes the current session below. With session 3 known, a list of 7 and 3 gives 3,
        // a list of 7 alone gives 7.
        std::size_t pick = 0;
        for (std::size_t i = 0; i < statuses.size(); ++i) {
            if (statuses[i].mediaSessionId && statuses[i].mediaSessionId == _mediaSessionId) pick = i;
        }
        MediaStatus status = std::move(statuses[pick]);
        // Receivers leave the media description out when it has not changed.
        if (!status.contentId && status.mediaSessionId && status.mediaSessionId == _lastMedia.mediaSessionId) {
            status.contentId = _lastMedia.contentId;
            status.duration = status.duration ? status.duration : _lastMedia.duration;
            status.title = status.title ? status.title : _lastMedia.title;
            if (status.images.empty()) status.images = _lastMedia.images;
        }
        // A status without an id leaves the known one in place.
        if (status.mediaSessionId) _mediaSessionId = status.mediaSessionId;
        _lastMedia = status;
        deliver(status);
        // IDLE without a reason is not an end: a session that has not started playing yet keeps
        // its id.
        if (status.playerState == std::optional<std::string>("IDLE") && status.idleReason) {
            // Finished, stopped, interrupted or failed: the session is over and takes no more commands.
            _mediaSessionId.reset();
            _lastMedia = MediaStatus{};
        }
        if (!_load || !_load->requestId) return;
        // The reply to the LOAD names the new media session; later statuses of that session count too.
        if (payload.requestId == _load->requestId) _load->mediaSessionId = status.mediaSessionId;
        // Example: the reply to the LOAD names session 7 and is IDLE, so 7 is noted and the load
        // goes on waiting. A later PLAYING for session 7, carrying another request id or none,
        // then completes it. A status of session 3 is passed over here.
        if (!_load->mediaSessionId || status.mediaSessionId != _load->mediaSessionId) return;
        const std::string state = status.playerState.value_or("");
        // BUFFERING and PAUSED count as active too, so load() may return before playback is
        // running. IDLE with a reason other than ERROR does not settle the load.
        if (state == "PLAYING" || state == "BUFFERING" || state == "PAUSED") {
            auto load = std::exchange(_load, std::nullopt);
            load->promise->set_value({});
        } else if (state == "IDLE" && status.idleReason == std::optional<std::string>("ERROR")) {
            failLoad(fmt::format("The device '{}' could not play the media", _info.friendlyName));
        }
    }

    // Synthesises a final IDLE for the listener when the application can no longer send one.
    void endMediaSession(const std::string& reason) {
        // A load whose LOAD has not gone out is spared: launching the media receiver ends the
        // application before it, and that end must not fail the load waiting for the launch.
        if (_load && _load->requestId) {
            failLoad(fmt::format("The device '{}' ended the media session: {}", _info.friendlyName, reason));
        }
        // No session known means the listener has nothing to be told, so a repeated end stays
        // silent.
        if (!_mediaSessionId && !_lastMedia.mediaSessionId) return;
        _mediaSessionId.reset();
        MediaStatus idle;
        idle.playerState = "IDLE";
        _lastMedia = MediaStatus{};
        deliver(idle);
    }

    // ---- load ----------------------------------------------------------------------------------

    void beginLoad(const LoadRequest& request, std::shared_ptr<Outcome> promise, std::uint64_t id) {
        if (!isConnected()) {
            promise->set_value(fmt::format("The device '{}' is not connected", _info.friendlyName));
            return;
        }
        // One load at a time: the caller of the previous one gets this text as its error. It must
        // happen before `_load` is overwritten, or that caller's promise would be dropped
        // unanswered.
        failLoad("superseded by a new load");
        _load = LoadOperation{id, request, std::move(promise), std::nullopt, std::nullopt};
        // If the receiver already runs, the LOAD goes out at once, joining first where the
        // application had closed our connection. Otherwise onReceiverStatus() sends it when the
        // launched application shows up.
        if (_app && _app->appId == DEFAULT_MEDIA_RECEIVER_APP_ID) {
            if (_joinedTransport.empty()) joinTransport();
            sendLoad();
        } else {
            _log->info("Launching the media receiver on '{}'", _info.friendlyName);
            sendReceiver({{"type", "LAUNCH"}, {"appId", DEFAULT_MEDIA_RECEIVER_APP_ID}, {"requestId", nextRequestId()}});
        }
    }

    void sendLoad() {
        nlohmann::json load = makeLoad(_load->request, nextRequestId());
        if (_app) load["sessionId"] = _app->sessionId;
        // Kept so that the reply or error can be matched with this load.
        _load->requestId = load["requestId"].get<std::int64_t>();
        _log->info("Loading '{}' on '{}'", _load->request.contentUrl, _info.friendlyName);
        sendMedia(load);
    }

    // Does nothing without a pending load. The message must not be empty, since an empty outcome
    // means success to the waiting caller.
    void failLoad(const std::string& message) {
        if (auto load = std::exchange(_load, std::nullopt)) {
            load->promise->set_value(message);
        }
    }

    // ---- delivery ------------------------------------------------------------------------------

    void report(const char* status) {
        // Copied under the lock and called outside it, here and in both deliver() overloads; a
        // listener that sets a listener would otherwise lock the same mutex twice.
        ConnectionStatusListener listener;
        {
            std::lock_guard lock(_listenerMutex);
            listener = _connectionListener;
        }
        if (listener) listener(ConnectionStatus{status});
    }

    void deliver(const ReceiverStatus& status) {
        ReceiverStatusListener listener;
        {
            std::lock_guard lock(_listenerMutex);
            listener = _receiverListener;
        }
        if (listener) listener(status);
    }

    void deliver(const MediaStatus& status) {
        MediaStatusListener listener;
        {
            std::lock_guard lock(_listenerMutex);
            listener = _mediaListener;
        }
        if (listener) listener(status);
    }

    DeviceInfo _info;
    ChannelTimings _timings;
    std::shared_ptr<spdlog::logger> _log;
    // Declared before the work guard, the timers and `_channel`, which refer to it: members are
    // destroyed in reverse order, so those go first.
    asio::io_context _io;
    asio::ssl::context _tls;
    asio::executor_work_guard<asio::io_context::executor_type> _work;
    asio::steady_timer _pingTimer;
    asio::steady_timer _silenceTimer;
    asio::steady_timer _attemptTimer;
    asio::steady_timer _retryTimer;
    std::thread _thread;
    // Atomic because load() increments it on the callers' threads.
    std::atomic<std::uint64_t> _loadCounter{0};

    // Everything below is touched on the I/O thread only.
    Phase _phase = Phase::Idle;
    // Empty before the first connect, between a loss and the next try, and after closing.
    std::shared_ptr<Channel> _channel;
    std::shared_ptr<Outcome> _connectPromise;
    std::uint64_t _silenceGeneration = 0;
    int _attempt = 0;
    std::int64_t _requestId = 0;
    // The media application of the latest receiver status; its session id is needed for STOP and
    // LOAD.
    std::optional<ReceiverApp> _app;
    std::string _joinedTransport;   // virtual connection open to this application on the current channel
    std::string _sessionTransport;  // the application our media session lives in, kept across reconnections
    std::string _closedTransport;   // the application that closed our connection; not joined again unasked
    std::optional<std::int64_t> _mediaSessionId;
    // The last status delivered, used to fill in what later ones leave out. Cleared when the
    // session ends.
    MediaStatus _lastMedia;
    std::optional<LoadOperation> _load;
};

CastDevice::CastDevice(DeviceInfo info, ChannelTimings timings)
    : _impl(std::make_unique<Impl>(this, std::move(info), timings)) {}

// Defined here because the unique_ptr needs the complete Impl to delete it, and the header just
// declares that class.
CastDevice::~CastDevice() = default;

const DeviceInfo& CastDevice::info() const { return _impl->info(); }
std::string CastDevice::localAddress() const { return _impl->localAddress(); }

void CastDevice::setReceiverStatusListener(ReceiverStatusListener listener) {
    _impl->set(_impl->_receiverListener, std::move(listener));
}
void CastDevice::setMediaStatusListener(MediaStatusListener listener) {
    _impl->set(_impl->_mediaListener, std::move(listener));
}
void CastDevice::setConnectionStatusListener(ConnectionStatusListener listener) {
    _impl->set(_impl->_connectionListener, std::move(listener));
}

void CastDevice::connect(std::chrono::milliseconds timeout) { _impl->connect(timeout); }
void CastDevice::disconnect() { _impl->disconnect(); }
void CastDevice::quitApp() { _impl->quitApp(); }
void CastDevice::setVolume(double level) { _impl->setVolume(level); }
void CastDevice::setVolumeMuted(bool muted) { _impl->setVolumeMuted(muted); }
void CastDevice::load(const LoadRequest& request, std::chrono::milliseconds timeout) { _impl->load(request, timeout); }
// The text is the message type sent to the application. STOP here ends the media session, whereas
// quitApp() sends a STOP to the receiver to end the application.
void CastDevice::play() { _impl->mediaCommand("PLAY"); }
void CastDevice::pause() { _impl->mediaCommand("PAUSE"); }
void CastDevice::stop() { _impl->mediaCommand("STOP"); }
void CastDevice::seek(double seconds) { _impl->seek(seconds); }

}  // namespace welmo::cast
