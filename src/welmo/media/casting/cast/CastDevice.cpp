/*
 * Gives callers a blocking interface to one Cast device while the protocol work runs on an I/O
 * thread owned by the object. Each command posts a handler to that thread; connect, disconnect and
 * load then wait on a future, the others return at once. On the thread, channel events and
 * commands go to the session, and apply carries out the SessionOutput it returns: messages to the
 * channel, statuses to the listeners, results to the waiting promises. The session and the pending
 * operations need no lock because only that thread touches them, while a mutex guards the
 * listeners, which other threads may set.
 */
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "welmo/media/casting/CastException.h"
#include "welmo/media/casting/cast/CastChannel.h"
#include "welmo/media/casting/cast/CastClient.h"
#include "welmo/media/casting/cast/CastSession.h"
#include "welmo/utils/Logging.h"

namespace welmo::cast {

namespace {

// Whole seconds print without a fraction, others with one decimal: 30000 ms gives "30 s", 1500 ms
// gives "1.5 s".
std::string seconds(std::chrono::milliseconds ms) {
    if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
    return fmt::format("{:.1f} s", static_cast<double>(ms.count()) / 1000.0);
}

// The end of a wait on the I/O thread: empty when it went well, else the message for the user.
// Values rather than an exception cross the threads, so no exception object is shared.
using Outcome = std::promise<std::string>;
using LoadOutcome = std::promise<LoadEnd>;

// A load that did not end with its media active raises: the receiver's refusal as such.
void throwIfFailed(const LoadEnd& end) {
    // The refusal is tested first, so it raises LoadRefused whatever the message holds; after
    // that, an empty message means success.
    if (end.refusal) throw LoadRefused(end.message, *end.refusal);
    if (!end.message.empty()) throw CastException(end.message);
}

}  // namespace

// The I/O thread, the blocking facade over it and the delivery to the listeners. The channel and
// the session live on that thread; every call reaches them through a posted handler.
class CastDevice::Impl {
public:
    // The owner's address only tells the loggers of several devices apart. The thread starts in
    // the body, not in the initializer list, because the channel's callbacks use _session, which
    // is constructed after _channel; no handler can run before all members exist.
    Impl(CastDevice* owner, DeviceInfo info, ChannelTimings timings)
        : _info(std::move(info)),
          _timings(timings),
          _log(logging::getLogger(fmt::format("CastDevice:({})", static_cast<const void*>(owner)))),
          _work(asio::make_work_guard(_io)),
          _appWaitTimer(_io),
          _channel(_io, _info, _timings, _log,
                   CastChannel::Callbacks{
                       [this] { apply(_session.channelOpened()); },
                       [this](const Message& message) { apply(_session.onMessage(message)); },
                       [this](const ConnectionStatus& status) { onStatus(status); },
                   }),
          _session(_info.friendlyName, _log) {
        _thread = std::thread([this] {
            logging::setThreadName("cast-" + _info.friendlyName);
            _io.run();
        });
    }

    ~Impl() {
        {
            // Whoever listened may be going away with us.
            std::lock_guard lock(_listenerMutex);
            _receiverListener = nullptr;
            _mediaListener = nullptr;
            _connectionListener = nullptr;
        }
        // While the guard exists, run() keeps waiting even with nothing to do. Dropping it lets
        // run() return once the remaining work has ended, which the join below waits for.
        _work.reset();
        // The channel goes with the members, once the thread has ended: handlers still queued
        // then are destroyed with the io_context, never run.
        asio::post(_io, [this] { closeByUser(); });
        if (_thread.get_id() == std::this_thread::get_id()) {
            _thread.detach();
        } else {
            _thread.join();
        }
    }

    const DeviceInfo& info() const { return _info; }

    // The slot must be one of the three listener fields, since the lock taken here is the one
    // under which report and deliver read them.
    template <typename Listener>
    void set(Listener& slot, Listener listener) {
        std::lock_guard lock(_listenerMutex);
        slot = std::move(listener);
    }

    ReceiverStatusListener _receiverListener;
    MediaStatusListener _mediaListener;
    ConnectionStatusListener _connectionListener;
    std::mutex _listenerMutex;

    void connect(std::chrono::milliseconds timeout) {
        // The promise is shared with the handler because the wait below can give up first; a
        // result set later then still has a live promise to go to.
        auto promise = std::make_shared<Outcome>();
        auto future = promise->get_future();
        asio::post(_io, [this, promise, timeout] { beginConnect(promise, timeout); });
        // The channel enforces the same timeout itself, so five seconds are added to let its
        // failure, which carries a reason, arrive first. With 15 s the wait gives up after 20 s,
        // though the message still names 15 s.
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
        // On the I/O thread the posted handler cannot run until the current one returns, so
        // waiting here would only block until the time-out. Elsewhere the wait is bounded and its
        // result ignored.
        if (_thread.get_id() != std::this_thread::get_id()) {
            future.wait_for(std::chrono::seconds(5));
        }
    }

    void load(const LoadRequest& request, std::chrono::milliseconds timeout) {
        auto promise = std::make_shared<LoadOutcome>();
        auto future = promise->get_future();
        // The number identifies this load in handlers that run later, when another load may have
        // taken its place.
        const std::uint64_t id = ++_loadCounter;
        asio::post(_io, [this, promise, request, id] { beginLoad(request, promise, id); });
        if (future.wait_for(timeout) != std::future_status::ready) {
            // The session is touched on its own thread only, so the cancellation is posted. If
            // load 1 times out after load 2 has begun, _load holds id 2, the test fails and load 2
            // goes on undisturbed.
            asio::post(_io, [this, id] {
                if (_load && _load->id == id) {
                    _load.reset();
                    apply(_session.cancelLoad({}));
                }
            });
            throw CastException(fmt::format("The device '{}' did not start the media within {}",
                                            _info.friendlyName, seconds(timeout)));
        }
        throwIfFailed(future.get());
    }

    // Runs `call` on the session once the channel is connected; drops it otherwise.
    template <typename Call>
    void whenConnected(Call call) {
        // The connection is checked when the handler runs, not when the caller asks, so a command
        // posted just before a loss is dropped without an error. `call` must own its arguments,
        // because the caller has usually returned by then.
        asio::post(_io, [this, call = std::move(call)] {
            if (_channel.isConnected()) apply(call(_session));
        });
    }

    std::optional<std::string> localAddress() const { return _channel.localAddress(); }

private:
    struct LoadOperation {
        std::uint64_t id = 0;
        std::shared_ptr<LoadOutcome> promise;
    };

    void beginConnect(std::shared_ptr<Outcome> promise, std::chrono::milliseconds timeout) {
        // A channel that is connected or reconnecting counts as success at once, and only a first
        // attempt still under way is refused. Past both tests the channel is inactive.
        if (_channel.isActive() && !_channel.isOpening()) {
            promise->set_value({});
            return;
        }
        if (_channel.isOpening()) {
            promise->set_value(fmt::format("The device '{}' is already connecting", _info.friendlyName));
            return;
        }
        _connectPromise = std::move(promise);
        _readyTimeout = timeout;
        // A fresh session replaces the old one before the channel opens, so nothing from an
        // earlier connection carries over into this one.
        _session = CastSession(_info.friendlyName, _log);
        _channel.open(timeout);
    }

    void onStatus(const ConnectionStatus& status) {
        // A Lost state is not final: the channel goes on retrying, so a waiting connect is left
        // alone and the session is told of the loss rather than closed.
        const bool final = status.state == CastConnectionState::Failed ||
                           status.state == CastConnectionState::FailedResolve;
        if (status.state == CastConnectionState::Lost || final) {
            const std::string lost =
                fmt::format("Lost the connection to the device '{}': {}", _info.friendlyName, status.reason);
            apply(final ? _session.close(lost) : _session.channelLost(lost));
        }
        report(status);
        // After the report, so a caller woken by the failure finds it reported.
        if (final) {
            // The reason must not be empty here, since connect takes empty text for success.
            if (auto promise = std::exchange(_connectPromise, nullptr)) promise->set_value(status.reason);
        }
    }

    // Runs on the I/O thread, for disconnect and for the destructor. It wakes a waiting connect
    // and load with the same text, so neither caller sits out its time-out.
    void closeByUser() {
        _appWaitTimer.cancel();
        const std::string closed = fmt::format("The connection to the device '{}' was closed", _info.friendlyName);
        if (auto promise = std::exchange(_connectPromise, nullptr)) promise->set_value(closed);
        SessionOutput out = _session.close(closed);
        if (out.loadEnded) finishLoad(*out.loadEnded);
        // The session's last messages go through close rather than send, because the channel has
        // to put them out before it leaves the receiver.
        _channel.close(out.send);
    }

    void beginLoad(const LoadRequest& request, std::shared_ptr<LoadOutcome> promise, std::uint64_t id) {
        if (!_channel.isConnected()) {
            promise->set_value({fmt::format("The device '{}' is not connected", _info.friendlyName)});
            return;
        }
        // One load runs at a time. The earlier caller is woken with a CastException, and its
        // promise leaves _load before the new one is stored.
        if (auto earlier = std::exchange(_load, std::nullopt)) earlier->promise->set_value({"superseded by a new load"});
        _load = LoadOperation{id, std::move(promise)};
        // The media receiver may take seconds to start; it gets as long as a device to get ready.
        _appWaitTimer.expires_after(_readyTimeout);
        // Setting a new expiry aborts an earlier wait, which then arrives with an error. A wait
        // that had already expired and was queued arrives without one, so the id is compared as
        // well.
        _appWaitTimer.async_wait([this, id](const asio::error_code& error) {
            if (error || !_load || _load->id != id) return;
            apply(_session.appWaitExpired(_readyTimeout));
        });
        apply(_session.load(request));
    }

    // Carries out what the session asked for.
    void apply(SessionOutput out) {
        // The order matters: the channel becomes connected before messages go out, and a waiting
        // connect or load is woken last, so its caller finds the statuses already handed to the
        // listeners.
        if (out.ready) _channel.markReady();
        for (const auto& message : out.send) _channel.send(message);
        for (const auto& item : out.reports) {
            if (const auto* receiver = std::get_if<ReceiverStatus>(&item)) {
                deliver(*receiver);
            } else {
                deliver(std::get<MediaStatus>(item));
            }
        }
        if (out.ready && _channel.isConnected()) {
            // A receiver that gets ready again after a reconnection finds no promise here. Taking
            // it out with exchange ensures it is set once; a second set_value would throw.
            if (auto promise = std::exchange(_connectPromise, nullptr)) promise->set_value({});
        }
        if (out.loadEnded) finishLoad(*out.loadEnded);
    }

    void finishLoad(const LoadEnd& end) {
        _appWaitTimer.cancel();
        // Does nothing when no load is pending, for example after a time-out has already removed
        // it.
        if (auto load = std::exchange(_load, std::nullopt)) load->promise->set_value(end);
    }

    void report(const ConnectionStatus& status) {
        ConnectionStatusListener listener;
        {
            // The listener is copied under the lock and called after its release, so it may itself
            // set a listener without deadlocking. Both deliver overloads do the same.
            std::lock_guard lock(_listenerMutex);
            listener = _connectionListener;
        }
        if (listener) listener(status);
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
    // Declared ahead of the timers and the channel, which hold references to it: members are
    // destroyed in reverse order, so it outlives them.
    asio::io_context _io;
    asio::executor_work_guard<asio::io_context::executor_type> _work;
    asio::steady_timer _appWaitTimer;
    std::thread _thread;
    // Atomic because load increments it on the caller's thread, and several callers may load at
    // once.
    std::atomic<std::uint64_t> _loadCounter{0};

    // Everything below is touched on the I/O thread only (but the channel's localAddress()).
    CastChannel _channel;
    CastSession _session;
    std::chrono::milliseconds _readyTimeout{15'000};
    std::shared_ptr<Outcome> _connectPromise;
    std::optional<LoadOperation> _load;
};

CastDevice::CastDevice(DeviceInfo info, ChannelTimings timings)
    : _impl(std::make_unique<Impl>(this, std::move(info), timings)) {}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
CastDevice::~CastDevice() = default;

const DeviceInfo& CastDevice::info() const { return _impl->info(); }
std::optional<std::string> CastDevice::localAddress() const { return _impl->localAddress(); }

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
void CastDevice::load(const LoadRequest& request, std::chrono::milliseconds timeout) { _impl->load(request, timeout); }

void CastDevice::quitApp() {
    _impl->whenConnected([](CastSession& s) { return s.quitApp(); });
}
void CastDevice::setVolume(double level) {
    _impl->whenConnected([level](CastSession& s) { return s.setVolume(level); });
}
void CastDevice::setVolumeMuted(bool muted) {
    _impl->whenConnected([muted](CastSession& s) { return s.setVolumeMuted(muted); });
}
void CastDevice::play() {
    _impl->whenConnected([](CastSession& s) { return s.mediaCommand("PLAY"); });
}
void CastDevice::pause() {
    _impl->whenConnected([](CastSession& s) { return s.mediaCommand("PAUSE"); });
}
void CastDevice::stop() {
    _impl->whenConnected([](CastSession& s) { return s.mediaCommand("STOP"); });
}
void CastDevice::seek(double seconds) {
    _impl->whenConnected([seconds](CastSession& s) { return s.seek(seconds); });
}
// The style is captured by value, as the reference may no longer be valid when the handler runs.
void CastDevice::setTextTrackStyle(const TextTrackStyle& style) {
    _impl->whenConnected([style](CastSession& s) { return s.setTextTrackStyle(style); });
}

}  // namespace welmo::cast
