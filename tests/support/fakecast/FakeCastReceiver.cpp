// Under ThreadSanitizer GCC warns (-Wtsan) wherever Asio's handlers are instantiated: their fenced
// blocks use std::atomic_thread_fence, which it cannot instrument. The handlers also run under the
// scheduler's mutex, which it does see. This must come before the first include.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "support/fakecast/FakeCastReceiver.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <functional>
#include <map>
#include <sstream>
#include <tuple>
#include <utility>
#include <mutex>
#include <set>
#include <thread>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <httplib.h>

#include "CastMessage.pb.h"
#include "support/fakecast/TestCertificate.h"
#include "support/fakecast/TinyHttpServer.h"
#include "welmo/media/casting/cast/CastProtocol.h"

namespace welmo::fakecast {

namespace {

using asio::ip::tcp;
using nlohmann::json;

using cast::NS_CONNECTION;
using cast::NS_HEARTBEAT;
using cast::NS_MEDIA;
using cast::NS_RECEIVER;

// Destination a request on the receiver namespace must carry to reach onReceiver, and the source
// id of the receiver's own statuses and pings. The launched app answers under its transportId
// instead.
constexpr const char* RECEIVER = "receiver-0";
// The one app id LAUNCH accepts. A request with a different or missing appId is answered with
// LAUNCH_ERROR and reason NOT_FOUND.
constexpr const char* APP_ID = "CC1AD845";
// Largest body the receiver will read, 1048576 bytes. readHeader compares the announced length
// with it before it resizes the buffer, so a bad header costs the connection and not gigabytes of
// memory.
constexpr std::uint32_t FRAME_LIMIT = 1 << 20;
// Where the receiver's player page comes from, as its scripted requests say.
constexpr const char* SCRIPT_ORIGIN = "https://player.receiver.invalid";

// Length prefix written here, independently of the client's framing code.
std::string frame(const std::string& body) {
    std::string out(4, '\0');
    // The length goes out in network byte order, high byte first: a body of 300 bytes gets the
    // prefix 00 00 01 2C. Each cast to char keeps just the low eight bits of the shifted value.
    const auto n = static_cast<std::uint32_t>(body.size());
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    return out + body;
}

// Returns the finished wire bytes, length prefix included, so the result can go straight to
// send(). Source comes first and destination second; a reply therefore passes the request's two
// ids in swapped places.
std::string envelope(const std::string& source, const std::string& destination, const std::string& ns,
                     const json& payload) {
    cast::wire::CastMessage m;
    m.set_protocol_version(cast::wire::CastMessage::CASTV2_1_0);
    m.set_source_id(source);
    m.set_destination_id(destination);
    m.set_namespace_(ns);
    m.set_payload_type(cast::wire::CastMessage::STRING);
    m.set_payload_utf8(payload.dump());
    return frame(m.SerializeAsString());
}

// One TLS connection. The handlers capture it by shared_ptr, which keeps the stream and its
// buffers alive until the last pending operation completes, even after the session has left
// _sessions. The header and body buffers are reused from frame to frame, so there may be just one
// read at a time.
struct Session {
    Session(asio::io_context& io, asio::ssl::context& tls) : stream(io, tls) {}
    asio::ssl::stream<tcp::socket> stream;
    std::array<unsigned char, 4> header{};
    std::string body;
    // Frames waiting to be sent. The front one is the buffer the running async_write reads from,
    // so it stays in place until that write completes. Appending to a deque does not move the
    // elements already there.
    std::deque<std::string> out;
    // True while an async_write is pending. Two writes on one TLS stream must not overlap, so
    // send() merely queues while this is set.
    bool writing = false;
    // Set once by closeSession, which makes a second close do nothing and keeps _open from being
    // decremented twice.
    bool closed = false;
    std::set<std::string> senders;         // source ids with a virtual connection to receiver-0
    std::set<std::string> mediaSenders;    // source ids with a virtual connection to the app
};

}  // namespace

// Sockets, timers, app and media belong to the one thread that runs _io, and need no lock there.
// Calls from tests are posted to that thread or set an atomic; what tests read back is kept under
// _mutex. HTTP fetches run on threads of their own and post their result back. A new method must
// keep to one of these ways.
class FakeCastReceiver::Impl {
public:
    // Members are initialised in the order of their declaration, whatever the order here. _options
    // therefore has its value before the body uses it, and _io exists before the acceptor and the
    // work guard that refer to it.
    explicit Impl(Options options)
        : _options(std::move(options)),
          _tls(asio::ssl::context::tls_server),
          _acceptor(_io),
          _work(asio::make_work_guard(_io)) {
        // The certificate is made in memory for this receiver, from its friendly name. Chain and
        // key come from the same call because TLS needs a matching pair.
        const auto cert = TestCertificate::generate(_options.friendlyName);
        _tls.use_certificate_chain(asio::buffer(cert.certificatePem));
        _tls.use_private_key(asio::buffer(cert.privateKeyPem), asio::ssl::context::pem);
        const tcp::endpoint endpoint(asio::ip::make_address(_options.bindAddress), _options.port);
        _acceptor.open(endpoint.protocol());
        // Has to come after open(), which creates the socket, and before bind(), which is where
        // the option takes effect.
        _acceptor.set_option(tcp::acceptor::reuse_address(true));
        _acceptor.bind(endpoint);
        _acceptor.listen();
        // Read back from the socket and not from the options: with port 0 the system picks a free
        // port, known only once the socket is bound.
        _port = _acceptor.local_endpoint().port();
        // Copied to atomics because tests may change these while the I/O thread reads them.
        // _options itself stays as it was given.
        _answerPings = _options.answerPings;
        _failLoad = _options.failLoad;
        _readinessDelayMs = _options.readinessDelay.count();
        // Without device information no HTTP server is made and _informationPort stays 0, which
        // deviceInfo() takes to mean there is none.
        if (!_options.deviceInformation.is_null()) {
            _information = std::make_unique<TinyHttpServer>();
            _information->serve("/setup/eureka_info", _options.deviceInformation.dump(), "application/json");
            const std::string url = _information->url("");
            // The port is what follows the last colon of the server's URL: a URL ending in
            // ":40123" gives 40123. std::stoi stops at the first character that is no digit.
            _informationPort = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
        }
        // The first accept is queued before the thread starts. Up to here nothing else runs, so
        // the set-up above needs no locking.
        accept();
        _thread = std::thread([this] { _io.run(); });
    }

    // The order matters. Sockets and timers are closed on the I/O thread that owns them; dropping
    // the work guard then lets run() return when no handlers are left; the fetchers are joined
    // last, when the I/O thread can add no more. A fetcher that finishes late may still post to
    // _io, which exists until the members are destroyed, but its handler no longer runs.
    ~Impl() {
        asio::post(_io, [this] {
            asio::error_code ec;
            _acceptor.close(ec);
            for (auto& session : _sessions) closeSession(session);
            _sessions.clear();
            // cancel() queues the timer's handler with an error and does not call it here, so the
            // handler's erase from _timers cannot disturb this loop.
            for (auto& timer : _timers) timer->cancel();
        });
        _work.reset();
        _thread.join();
        std::vector<std::thread> fetchers;
        {
            std::lock_guard lock(_mutex);
            // Taken out under the lock and joined after it is released: fetch() locks _mutex to
            // record its request, so joining with the lock held would deadlock.
            fetchers.swap(_fetchers);
        }
        for (auto& t : fetchers) t.join();
    }

    Options _options;
    std::uint16_t _port = 0;
    std::uint16_t _informationPort = 0;

    // ---- called from tests ----

    template <typename F>
    void run(F f) {
        // The call returns before f has run. A test has to wait for the effect, for instance with
        // waitFor(), and f must capture by value what it needs.
        asio::post(_io, std::move(f));
    }

    // Does nothing without media. IDLE is reported as FINISHED, as at the natural end of a film,
    // and the media is dropped after the broadcast, because the status entry is built from _media.
    // Other states clear the idle reason.
    void setPlayerState(const std::string& state) {
        run([this, state] {
            if (!_media) return;
            settle();
            _media->playerState = state;
            _media->idleReason = state == "IDLE" ? "FINISHED" : "";
            updateSnapshot();
            broadcastMedia(std::nullopt, false);
            if (state == "IDLE") endMedia();
        });
    }

    void setPosition(double seconds) {
        run([this, seconds] {
            if (!_media) return;
            // Needed here for its new `since`, as the position it computes is overwritten at once.
            // In real time, setting 30 while playing reads as 32 two seconds later; with the old
            // `since` the time already played would be added again.
            settle();
            _media->currentTime = seconds;
            updateSnapshot();
            broadcastMedia(std::nullopt, false);
        });
    }

    // The app and its media go on; just the virtual connections end. With the sets cleared, a
    // sender gets no more media statuses until it sends CONNECT to the app again.
    void closeAppConnections() {
        run([this] {
            if (!_app) return;
            for (auto& session : _sessions) {
                for (const auto& sender : session->mediaSenders) {
                    send(session, envelope(_app->transportId, sender, NS_CONNECTION, {{"type", "CLOSE"}}));
                }
                session->mediaSenders.clear();
            }
        });
    }

    void stopApp() {
        run([this] { stopApplication(std::nullopt, nullptr); });
    }

    // Closes the sockets and leaves app, media and volume as they are, so a client that reconnects
    // finds the same session. closeSession is used in the loop because forget() would erase from
    // the vector being walked.
    void dropConnections() {
        run([this] {
            for (auto& session : _sessions) closeSession(session);
            _sessions.clear();
        });
    }

    // Both frames carry a correct length prefix, so the framing stays in step and the errors show
    // at different layers: the first body is no protobuf message, the second is a proper message
    // whose JSON text breaks off.
    void sendMalformedFrames() {
        run([this] {
            cast::wire::CastMessage m;
            m.set_protocol_version(cast::wire::CastMessage::CASTV2_1_0);
            m.set_source_id(RECEIVER);
            m.set_destination_id("*");
            m.set_namespace_(NS_RECEIVER);
            m.set_payload_type(cast::wire::CastMessage::STRING);
            m.set_payload_utf8("{\"type\": \"RECEIVER_STATUS\", \"status\": ");
            for (auto& session : _sessions) {
                send(session, frame("\x0a\xff\xff garbage that is no protobuf"));
                send(session, frame(m.SerializeAsString()));
            }
        });
    }

    void sendOversizedFrame() {
        run([this] {
            // 65537 bytes, one more than 64 KiB, and sent in full behind a truthful prefix. It is
            // well below FRAME_LIMIT, which applies to what this receiver reads and not to what it
            // sends.
            const std::string body(64 * 1024 + 1, 'x');
            for (auto& session : _sessions) send(session, frame(body));
        });
    }

    // Sends one PING per connected source id, so a connection that carries two senders gets two.
    // _answerPings has no part in it: that flag governs the replies to a client's pings.
    void sendPing() {
        run([this] {
            for (auto& session : _sessions) {
                for (const auto& sender : session->senders) {
                    send(session, envelope(RECEIVER, sender, NS_HEARTBEAT, {{"type", "PING"}}));
                }
            }
        });
    }

    // Written by the test's thread and read by the I/O thread at the moment of use, so a change
    // applies from the next ping, LOAD, connection or GET_STATUS on.
    std::atomic<bool> _answerPings{true};
    std::atomic<bool> _failLoad{false};
    std::atomic<bool> _refuse{false};
    std::atomic<std::int64_t> _readinessDelayMs{0};

    mutable std::mutex _mutex;  // guards what tests observe
    std::vector<Received> _received;
    std::vector<Fetch> _fetches;
    PlayerSnapshot _snapshot;
    // Counts TCP connections, including those closed at once by _refuse and those whose handshake
    // fails. _open counts sessions past the handshake and not yet closed, so it can be lower.
    int _accepted = 0;
    int _open = 0;
    // One thread per LOAD that fetches its media. They are joined in the destructor, not when they
    // finish.
    std::vector<std::thread> _fetchers;

private:
    // The running app. transportId is the destination media messages must name; sessionId tells
    // one launch from the next, which startAppLater relies on.
    struct App {
        std::string sessionId;
        std::string transportId;
        bool ready = true;  // lists its namespaces and takes connections
    };
    // The playhead is kept as a position and the moment it was taken, with no timer to advance it.
    // position() works out the present value and settle() moves both members forward, so
    // playerState and currentTime should change only after settle().
    struct Media {
        std::int64_t mediaSessionId = 0;
        json loadRequest;
        std::string playerState;
        std::string idleReason;
        double currentTime = 0;  // where the playhead was at `since`
        std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
        json textTrackStyle;
        json activeTrackIds = json::array();
    };

    // The members of a text track style a receiver takes, or a reason to refuse it: colours are
    // "#RRGGBBAA", the types are the protocol's words, the scale a positive number. Members it
    // does not know are left out, as a receiver ignores them.
    static std::optional<json> acceptedStyle(const json& style, std::string& why) {
        if (!style.is_object()) {
            why = "textTrackStyle is not an object";
            return std::nullopt;
        }
        const auto isColor = [](const json& v) {
            if (!v.is_string()) return false;
            const std::string text = v.get<std::string>();
            // Nine characters are the '#' and eight hex digits: "#FF8000FF" passes, "#FF8000" is
            // refused for want of the alpha part.
            return text.size() == 9 && text[0] == '#' &&
                   std::all_of(text.begin() + 1, text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
        };
        // Builds a predicate that owns its list of words. The words are moved into the returned
        // lambda because the parameter is gone by the time the table calls it.
        const auto oneOf = [](std::vector<std::string> words) {
            return [words = std::move(words)](const json& v) {
                return v.is_string() && std::find(words.begin(), words.end(), v.get<std::string>()) != words.end();
            };
        };
        const std::vector<std::pair<const char*, std::function<bool(const json&)>>> members = {
            {"fontScale", [](const json& v) { return v.is_number() && v.get<double>() > 0; }},
            {"foregroundColor", isColor},
            {"backgroundColor", isColor},
            {"edgeColor", isColor},
            {"windowColor", isColor},
            {"edgeType", oneOf({"NONE", "OUTLINE", "DROP_SHADOW", "RAISED", "DEPRESSED"})},
            {"windowType", oneOf({"NONE", "NORMAL", "ROUNDED_CORNERS"})},
            {"windowRoundedCornerRadius", [](const json& v) { return v.is_number() && v.get<double>() >= 0; }},
            {"fontFamily", [](const json& v) { return v.is_string(); }},
            {"fontGenericFamily", oneOf({"SANS_SERIF", "MONOSPACED_SANS_SERIF", "SERIF", "MONOSPACED_SERIF", "CASUAL",
                                         "CURSIVE", "SMALL_CAPITALS"})},
            {"fontStyle", oneOf({"NORMAL", "BOLD", "BOLD_ITALIC", "ITALIC"})},
        };
        // It is all or nothing: the first invalid member refuses the whole style, and the caller
        // gets no partial result. An object with no known member is accepted and gives an empty
        // object.
        json taken = json::object();
        for (const auto& [name, valid] : members) {
            if (!style.contains(name)) continue;
            if (!valid(style[name])) {
                why = std::string("textTrackStyle.") + name + " is not valid";
                return std::nullopt;
            }
            taken[name] = style[name];
        }
        return taken;
    }

    // Answers just the requester and changes no state. It reads _app unchecked, which holds
    // because its callers are reached through onMedia, and that is called with a running app.
    void refuse(const std::shared_ptr<Session>& session, const std::string& source, const json& requestId,
                const std::string& why) {
        send(session, envelope(_app->transportId, source, NS_MEDIA,
                               {{"type", "INVALID_REQUEST"}, {"reason", "INVALID_PARAMS"}, {"customData", {{"why", why}}},
                                {"requestId", requestId}}));
    }

    // A tracks update of the media playing: the style's given members, the active tracks when listed.
    void onEditTracks(const std::shared_ptr<Session>& session, const std::string& source, const json& payload,
                      const json& requestId) {
        // Both parts of the request are checked before either is stored, so a refused update
        // leaves the media as it was, even when one of its parts was valid.
        std::string why;
        std::optional<json> style;
        if (payload.contains("textTrackStyle")) {
            style = acceptedStyle(payload["textTrackStyle"], why);
            if (!style) return refuse(session, source, requestId, why);
        }
        if (payload.contains("activeTrackIds")) {
            const json& ids = payload["activeTrackIds"];
            const json tracks = _media->loadRequest.value("media", json::object()).value("tracks", json::array());
            // Each id must be the trackId of a track listed in the LOAD: with tracks 1 and 2, [2]
            // is taken and [3] refused. An empty list passes, as all_of holds for no elements, and
            // switches the tracks off.
            const bool known = ids.is_array() && std::all_of(ids.begin(), ids.end(), [&](const json& id) {
                return std::any_of(tracks.begin(), tracks.end(), [&](const json& t) { return t.value("trackId", -1) == id; });
            });
            if (!known) return refuse(session, source, requestId, "activeTrackIds names a track the media lacks");
            _media->activeTrackIds = ids;
        }
        if (style) {
            if (!_media->textTrackStyle.is_object()) _media->textTrackStyle = json::object();
            // Merged, not replaced: after a style with a foregroundColor, an update with just
            // fontScale 1.5 keeps the colour. The style is null until a LOAD or an update gives
            // one, hence the object made above.
            _media->textTrackStyle.update(*style);
        }
        updateSnapshot();
        broadcastMedia(requestId, true, session, source);
    }

    // The playhead now.
    double position() const {
        if (!_media) return 0;
        // The clock counts only for media that is PLAYING in real-time mode. With currentTime 10
        // and `since` 2.5 seconds ago that gives 12.5; paused, or without real time, it stays 10.
        if (!_options.playsInRealTime || _media->playerState != "PLAYING") return _media->currentTime;
        return _media->currentTime +
               std::chrono::duration<double>(std::chrono::steady_clock::now() - _media->since).count();
    }
    // Before the player's state or position changes: the playhead is taken from where it got to.
    void settle() {
        if (!_media) return;
        // position() has to be read while `since` is still the old moment. The other way round the
        // elapsed time would come out as nearly zero and the progress would be lost.
        _media->currentTime = position();
        _media->since = std::chrono::steady_clock::now();
    }

    // Keeps one accept pending: the session is made first because its socket receives the
    // connection, and the handler calls accept() again. An error, such as the acceptor being
    // closed by the destructor, ends the chain.
    void accept() {
        auto session = std::make_shared<Session>(_io, _tls);
        _acceptor.async_accept(session->stream.lowest_layer(), [this, session](const asio::error_code& ec) {
            if (ec) return;
            {
                std::lock_guard lock(_mutex);
                ++_accepted;
            }
            // The connection is taken and then closed before any TLS, so the client sees it open
            // and drop at once, and it counts in _accepted but not in _open.
            if (_refuse) {
                asio::error_code ignored;
                session->stream.lowest_layer().close(ignored);
            } else {
                session->stream.async_handshake(asio::ssl::stream_base::server,
                                                [this, session](const asio::error_code& ec) {
                                                    if (ec) return;
                                                    // A session is listed only after its handshake, so
                                                    // broadcasts do not write to a stream that has no
                                                    // TLS yet. If the handshake fails, the handler's
                                                    // shared_ptr is the last one and the session goes
                                                    // with it.
                                                    _sessions.push_back(session);
                                                    {
                                                        std::lock_guard lock(_mutex);
                                                        ++_open;
                                                    }
                                                    readHeader(session);
                                                });
            }
            // Called without waiting for the handshake just started, so a client that is slow to
            // complete TLS does not hold up the next one.
            accept();
        });
    }

    // Leaves _sessions alone so that callers can walk it. Closing the socket makes the pending
    // read and write complete with an error; their handlers then call forget(), which finds the
    // session closed and has little left to do.
    void closeSession(const std::shared_ptr<Session>& session) {
        if (session->closed) return;
        session->closed = true;
        asio::error_code ec;
        // The socket is closed without a TLS shutdown, so the client sees the connection cut. The
        // overload with an error code does not throw.
        session->stream.lowest_layer().close(ec);
        std::lock_guard lock(_mutex);
        --_open;
    }

    void forget(const std::shared_ptr<Session>& session) {
        closeSession(session);
        std::erase(_sessions, session);
    }

    // With its inner handler this forms the read loop: four bytes of length, then the body, then
    // onFrame, then the next header. The loop ends on a read error, an oversized length or a
    // closed session.
    void readHeader(const std::shared_ptr<Session>& session) {
        asio::async_read(session->stream, asio::buffer(session->header),
                         [this, session](const asio::error_code& ec, std::size_t) {
                             if (ec) return forget(session);
                             const auto& h = session->header;
                             // The mirror of frame(): 00 00 01 2C gives 300. The bytes are widened
                             // to unsigned 32 bits before the shift, since a byte of 0x80 or more
                             // shifted by 24 would not fit a signed int.
                             const std::uint32_t n = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) |
                                                     (std::uint32_t{h[2]} << 8) | h[3];
                             if (n > FRAME_LIMIT) return forget(session);
                             session->body.resize(n);
                             asio::async_read(session->stream, asio::buffer(session->body),
                                              [this, session](const asio::error_code& ec, std::size_t) {
                                                  if (ec) return forget(session);
                                                  onFrame(session);
                                                  // The next read starts only when the frame has been
                                                  // handled, so the shared buffers are not overwritten
                                                  // in use and messages are handled in the order they
                                                  // came.
                                                  if (!session->closed) readHeader(session);
                                              });
                         });
    }

    // For the I/O thread only, as the queue has no lock. Bytes for a closed session are dropped.
    // If a write is running, its handler picks up the new entry, which keeps the frames whole and
    // in order.
    void send(const std::shared_ptr<Session>& session, std::string bytes) {
        if (session->closed) return;
        session->out.push_back(std::move(bytes));
        if (!session->writing) write(session);
    }

    void write(const std::shared_ptr<Session>& session) {
        session->writing = true;
        // Sends the front of the queue and calls itself until the queue is empty. The flag is
        // cleared first in the handler, so that the next send() can start a write again once
        // nothing is left.
        asio::async_write(session->stream, asio::buffer(session->out.front()),
                          [this, session](const asio::error_code& ec, std::size_t) {
                              session->writing = false;
                              if (ec) return forget(session);
                              session->out.pop_front();
                              if (!session->out.empty()) write(session);
                          });
    }

    void onFrame(const std::shared_ptr<Session>& session) {
        cast::wire::CastMessage m;
        if (!m.ParseFromString(session->body)) return;
        // The last argument makes a syntax error come back as a discarded value instead of an
        // exception, which would leave the handler and end the I/O thread. Such a message is
        // ignored and the connection stays open.
        json payload = json::parse(m.payload_utf8(), nullptr, false);
        if (payload.is_discarded() || !payload.is_object()) return;
        {
            // Recorded before it is acted on, so tests also see requests that get no answer. The
            // lock has its own block because the handlers below reach updateSnapshot(), which
            // locks the same non-recursive mutex.
            std::lock_guard lock(_mutex);
            _received.push_back({m.source_id(), m.destination_id(), m.namespace_(), payload});
        }
        const std::string type = payload.value("type", "");
        const std::string& source = m.source_id();
        const std::string& destination = m.destination_id();
        // Kept as JSON so that it is echoed just as it was sent. When absent it is null, which the
        // status builders turn into 0.
        const json requestId = payload.contains("requestId") ? payload["requestId"] : json();
        if (m.namespace_() == NS_HEARTBEAT) {
            // The reply comes from whichever id was pinged, receiver or app, so each virtual
            // connection sees its own PONG.
            if (type == "PING" && _answerPings) send(session, envelope(destination, source, NS_HEARTBEAT, {{"type", "PONG"}}));
        } else if (m.namespace_() == NS_CONNECTION) {
            const bool toApp = _app && destination == _app->transportId;
            if (type == "CONNECT" && toApp && !_app->ready) {
                // Not taking connections while it starts.
                send(session, envelope(_app->transportId, source, NS_CONNECTION, {{"type", "CLOSE"}}));
            } else if (type == "CONNECT") {
                (toApp ? session->mediaSenders : session->senders).insert(source);
            } else if (type == "CLOSE") {
                (toApp ? session->mediaSenders : session->senders).erase(source);
            }
        } else if (m.namespace_() == NS_RECEIVER && destination == RECEIVER) {
            onReceiver(session, source, type, payload, requestId);
        } else if (m.namespace_() == NS_MEDIA && _app && _app->ready && destination == _app->transportId) {
            // Reached only with an app that is running and ready, which lets onMedia and onLoad
            // read _app without a check. Media messages for a starting app or an earlier transport
            // id are dropped without an answer.
            onMedia(session, source, type, payload, requestId);
        }
    }

    void onReceiver(const std::shared_ptr<Session>& session, const std::string& source, const std::string& type,
                    const json& payload, const json& requestId) {
        if (type == "GET_STATUS") {
            const auto delay = std::chrono::milliseconds(_readinessDelayMs.load());
            if (delay.count() == 0) {
                send(session, envelope(RECEIVER, source, NS_RECEIVER, receiverStatus(requestId)));
                return;
            }
            auto timer = std::make_shared<asio::steady_timer>(_io, delay);
            _timers.push_back(timer);
            // The status is built when the timer fires, so it shows what has happened in the
            // meantime. The timer is held by its own handler and by _timers, where the destructor
            // can cancel it; a cancelled one sends nothing.
            timer->async_wait([this, session, source, requestId, timer](const asio::error_code& ec) {
                std::erase(_timers, timer);
                if (!ec) send(session, envelope(RECEIVER, source, NS_RECEIVER, receiverStatus(requestId)));
            });
        } else if (type == "LAUNCH") {
            if (payload.value("appId", "") != APP_ID) {
                send(session, envelope(RECEIVER, source, NS_RECEIVER,
                                       {{"type", "LAUNCH_ERROR"}, {"reason", "NOT_FOUND"}, {"requestId", requestId}}));
                return;
            }
            // A LAUNCH while the app runs joins it: the ids stay, the media plays on and the
            // answer lists the same session.
            if (!_app) {
                ++_appCounter;
                const bool slow = _options.appStartDelay.count() > 0;
                // The counter gives each launch ids of its own, "session-1" and "web-1", then
                // "session-2" and "web-2", so messages for a stopped app do not match the new one.
                _app = App{"session-" + std::to_string(_appCounter), "web-" + std::to_string(_appCounter), !slow};
                updateSnapshot();
                if (slow) startAppLater(_app->sessionId);
            }
            // Sent at once even for a slow start. The app is then listed without namespaces, and a
            // second status follows from startAppLater when it is ready.
            broadcastReceiver(session, source, requestId);
        } else if (type == "STOP") {
            stopApplication(requestId, session, source);
        } else if (type == "SET_VOLUME") {
            const json volume = payload.value("volume", json::object());
            // Level and mute are taken separately, so a request may set one and leave the other. A
            // member of the wrong type is skipped and the status is still sent.
            if (volume.contains("level") && volume["level"].is_number()) _volumeLevel = volume["level"].get<double>();
            if (volume.contains("muted") && volume["muted"].is_boolean()) _volumeMuted = volume["muted"].get<bool>();
            updateSnapshot();
            broadcastReceiver(session, source, requestId);
        }
    }

    void startAppLater(const std::string& sessionId) {
        auto timer = std::make_shared<asio::steady_timer>(_io, _options.appStartDelay);
        _timers.push_back(timer);
        timer->async_wait([this, sessionId, timer](const asio::error_code& ec) {
            std::erase(_timers, timer);
            // The app may have been stopped and launched again during the delay. The timer of
            // "session-1" must not make "session-2" ready early, so the ids are compared and not
            // just the presence of an app.
            if (ec || !_app || _app->sessionId != sessionId) return;
            _app->ready = true;
            updateSnapshot();
            broadcastReceiver(nullptr, {}, json());
        });
    }

    // App and media are cleared before the broadcast, so that the status already lists no
    // application. The app's virtual connections vanish with it and no CLOSE is sent, unlike in
    // closeAppConnections().
    void stopApplication(const std::optional<json>& requestId, const std::shared_ptr<Session>& requester,
                         const std::string& source = {}) {
        _app.reset();
        _media.reset();
        for (auto& session : _sessions) session->mediaSenders.clear();
        updateSnapshot();
        broadcastReceiver(requester, source, requestId.value_or(json()));
    }

    void onMedia(const std::shared_ptr<Session>& session, const std::string& source, const std::string& type,
                 const json& payload, const json& requestId) {
        const std::string transport = _app->transportId;
        if (type == "GET_STATUS") {
            // Answered even when nothing is loaded; the status list is then empty.
            send(session, envelope(transport, source, NS_MEDIA, mediaStatus(requestId, true)));
            return;
        }
        if (type == "LOAD") {
            onLoad(session, source, payload, requestId);
            return;
        }
        const bool known =
            type == "PLAY" || type == "PAUSE" || type == "STOP" || type == "SEEK" || type == "EDIT_TRACKS_INFO";
        if (!known) return;
        // A missing id reads as -1, which matches no session because the counter gives ids from 1
        // up. An id from before the last LOAD is refused as well.
        if (!_media || payload.value("mediaSessionId", std::int64_t{-1}) != _media->mediaSessionId) {
            send(session, envelope(transport, source, NS_MEDIA,
                                   {{"type", "INVALID_REQUEST"}, {"reason", "INVALID_MEDIA_SESSION_ID"},
                                    {"requestId", requestId}}));
            return;
        }
        // Before any state change: a PAUSE five seconds after playing from 10 stores 15. Were the
        // state changed first, position() would no longer count the elapsed time and would fall
        // back to 10.
        settle();
        if (type == "EDIT_TRACKS_INFO") return onEditTracks(session, source, payload, requestId);
        if (type == "PLAY") _media->playerState = "PLAYING";
        if (type == "PAUSE") _media->playerState = "PAUSED";
        // Overwrites the position just settled, whose `since` is now, so playback goes on from the
        // target. The player's state is kept, so a paused player stays paused.
        if (type == "SEEK" && payload.contains("currentTime") && payload["currentTime"].is_number()) {
            _media->currentTime = payload["currentTime"].get<double>();
        }
        if (type == "STOP") {
            _media->playerState = "IDLE";
            _media->idleReason = "CANCELLED";
        }
        updateSnapshot();
        broadcastMedia(requestId, false, session, source);
        // After the broadcast, since the IDLE and CANCELLED entry is built from _media. A later
        // request with this media session id gets INVALID_MEDIA_SESSION_ID.
        if (type == "STOP") endMedia();
    }

    void onLoad(const std::shared_ptr<Session>& session, const std::string& source, const json& payload,
                const json& requestId) {
        const std::string transport = _app->transportId;
        if (_failLoad) {
            send(session, envelope(transport, source, NS_MEDIA,
                                   {{"type", "LOAD_FAILED"}, {"reason", "NOT_SUPPORTED"}, {"requestId", requestId}}));
            return;
        }
        // A bad style is refused before anything is fetched or replaced. playMedia dereferences
        // the result of the same check without testing it, so a new path to playMedia has to
        // validate the style first.
        if (const json media = payload.value("media", json::object()); media.contains("textTrackStyle")) {
            std::string why;
            if (!acceptedStyle(media["textTrackStyle"], why)) return refuse(session, source, requestId, why);
        }
        if (!_options.fetchMedia) {
            startMedia(session, source, payload, requestId);
            return;
        }
        // Fetch away from the I/O thread, as a receiver's player would, then answer.
        std::lock_guard lock(_mutex);
        // The thread outlives this call, so what it uses is captured by value. Adding it under the
        // lock guards the vector the destructor swaps out; a fetch that finishes at once just
        // waits for the lock.
        _fetchers.emplace_back([this, session, source, payload, requestId] {
            const json media = payload.value("media", json::object());
            // 0: fetched; else the detailed error code a receiver's player reports.
            int failure = 104;
            bool decodable = true;
            if (media.contains("contentId") && media["contentId"].is_string()) {
                const std::string url = media["contentId"].get<std::string>();
                if (isHls(media.value("contentType", std::string()))) {
                    std::tie(failure, decodable) = fetchHls(media, url);
                } else {
                    std::string movie;
                    failure = fetchFailure(fetch(url, "bytes=0-", &movie));
                    // Judged only for a file that was fetched. After a failed fetch it stays true,
                    // so that the error code decides the answer.
                    decodable = !(failure == 0 && refuses(movie));
                }
            }
            // Track files are fetched in the order listed until one fails. A subtitle that cannot
            // be had therefore fails the whole LOAD, even though the film was fetched.
            if (failure == 0 && media.contains("tracks") && media["tracks"].is_array()) {
                for (const auto& track : media["tracks"]) {
                    if (failure == 0 && track.contains("trackContentId") && track["trackContentId"].is_string()) {
                        failure = fetchFailure(fetch(track["trackContentId"].get<std::string>(), ""));
                    }
                }
            }
            run([this, session, source, payload, requestId, failure, decodable] {
                // The fetch may have taken seconds, in which the app can have been stopped. Then
                // there is neither a transport to answer from nor a player to start.
                if (!_app) return;
                if (failure == 0 && !decodable && _options.failAfterLoad) {
                    startMedia(session, source, payload, requestId);
                    // Counted from now, not from the start of play, so loadDelay is added: with
                    // 200 ms of loadDelay and 500 ms of failAfter the timer runs 700 ms, and the
                    // player fails about 500 ms after it started.
                    failPlayerLater(_options.loadDelay + _options.failAfter);
                    return;
                }
                if (failure == 0 && !decodable) {
                    // What a player reports when it has no decoder for a stream of the media
                    // (MEDIA_DECODE), naming the queue item as a receiver does.
                    send(session, envelope(_app->transportId, source, NS_MEDIA,
                                           {{"type", "LOAD_FAILED"}, {"detailedErrorCode", 102}, {"itemId", 1},
                                            {"requestId", requestId}}));
                    return;
                }
                if (failure != 0) {
                    send(session, envelope(_app->transportId, source, NS_MEDIA,
                                           {{"type", "LOAD_FAILED"}, {"detailedErrorCode", failure},
                                            {"itemId", 1}, {"requestId", requestId}}));
                    return;
                }
                startMedia(session, source, payload, requestId);
            });
        });
    }

    static bool isHls(std::string type) {
        // The type is compared without regard to case, and the parameter is a copy so that it can
        // be lowered in place. std::tolower is undefined for negative values, hence the cast to
        // unsigned char.
        for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return type == "application/vnd.apple.mpegurl" || type == "application/x-mpegurl";
    }

    // The URL `reference` names in a playlist fetched from `base`.
    static std::string resolve(const std::string& base, const std::string& reference) {
        // Three forms: a full URL is used as it is, a leading slash replaces the whole path, and
        // anything else replaces the last part. For a playlist at /a/list.m3u8, "seg0.m4s" gives
        // /a/seg0.m4s and "/b/seg0.m4s" gives /b/seg0.m4s on the same host.
        if (reference.find("://") != std::string::npos) return reference;
        if (!reference.empty() && reference.front() == '/') {
            const auto slash = base.find('/', base.find("://") + 3);
            return base.substr(0, slash) + reference;
        }
        return base.substr(0, base.rfind('/') + 1) + reference;
    }

    // What a player of HLS in a web page does: scripted requests (an Origin, the answer readable
    // only with Access-Control-Allow-Origin) for the playlist, the init segment and the first
    // segments, a segment answered 503 asked again a few times. fMP4 segments are read as such
    // only when the LOAD says so; a player without AC-3 refuses such a stream outright.
    // The failure code as for a movie, and whether the stream can be decoded.
    std::pair<int, bool> fetchHls(const json& media, const std::string& url) {
        std::string playlist;
        if (int failure = fetchFailure(fetch(url, "", &playlist, true)); failure != 0) return {failure, true};
        if (playlist.rfind("#EXTM3U", 0) != 0) return {104, true};
        std::string init;
        std::vector<std::string> segments;
        std::istringstream lines(playlist);
        for (std::string line; std::getline(lines, line);) {
            // std::getline cuts at the line feed only, so in a playlist with CRLF endings the
            // carriage return would otherwise become part of the segment's name.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::string map = "#EXT-X-MAP:URI=\"";
            if (line.rfind(map, 0) == 0) {
                // Takes the text between the opening quote, which ends `map`, and the next quote:
                // a tag with URI="init.mp4" yields init.mp4. With several such tags the last one
                // counts.
                init = line.substr(map.size(), line.find('"', map.size()) - map.size());
            } else if (!line.empty() && line.front() != '#') {
                segments.push_back(line);
            }
        }
        const bool fmp4 = media.value("hlsSegmentFormat", std::string()) == "fmp4" &&
                          media.value("hlsVideoSegmentFormat", std::string()) == "fmp4";
        // A playlist without segments has nothing to play, and fMP4 segments cannot be decoded
        // without the init segment that describes their tracks.
        if (segments.empty() || (init.empty() && fmp4)) return {104, true};
        std::string initBody;
        if (!init.empty()) {
            if (int failure = fetchFailure(fetchSegment(resolve(url, init), &initBody)); failure != 0) return {failure, true};
        }
        // Two segments at most stand for the start of playback; a playlist with one is enough. The
        // first failure ends the load with its code.
        for (std::size_t i = 0; i < segments.size() && i < 2; ++i) {
            if (int failure = fetchFailure(fetchSegment(resolve(url, segments[i]))); failure != 0) return {failure, true};
        }
        // Segments taken for MPEG-TS do not parse: the player cannot play the media.
        if (!fmp4) return {0, false};
        // The init segment carries the sample entries that name the codecs, so it alone is
        // searched and the segment bodies are not kept.
        return {0, !refuses(initBody)};
    }

    int fetchSegment(const std::string& url, std::string* body = nullptr) {
        int status = 0;
        // Up to five requests with no pause between them. Any status but 503 ends the loop at
        // once; a fifth 503 is returned and becomes failure 104.
        for (int attempt = 0; attempt < 5; ++attempt) {
            status = fetch(url, "", body, true);
            if (status != 503) break;
        }
        return status;
    }

    // A stream its player has no decoder for.
    bool refuses(const std::string& media) const {
        if (_options.refuseAc3 && carriesAc3(media)) return true;
        for (const std::string& codec : _options.refuseVideo) {
            if (carriesVideo(media, codec)) return true;
        }
        return false;
    }

    // A video track of the codec: the MP4 sample entries or the Matroska codec ids.
    static bool carriesVideo(const std::string& media, const std::string& codec) {
        static const std::map<std::string, std::vector<const char*>> marks{
            {"hevc", {"hvc1", "hev1", "V_MPEGH/ISO/HEVC"}}, {"vp9", {"vp09", "V_VP9"}}, {"av1", {"av01", "V_AV1"}}};
        const auto it = marks.find(codec);
        // A codec name the table does not list refuses nothing.
        if (it == marks.end()) return false;
        for (const char* mark : it->second) {
            // A plain byte search through the fetched data, with no parsing of boxes or elements,
            // which is why one function serves both containers.
            if (media.find(mark) != std::string::npos) return true;
        }
        return false;
    }

    // An AC-3 or E-AC-3 track: the MP4 sample entries or the Matroska codec ids.
    static bool carriesAc3(const std::string& movie) {
        for (const char* mark : {"ac-3", "ec-3", "A_AC3", "A_EAC3"}) {
            if (movie.find(mark) != std::string::npos) return true;
        }
        return false;
    }

    // No answer at all is a network error (103), an HTTP error one of the source (104).
    static int fetchFailure(int status) {
        // The whole 2xx range counts as success, so 206, the usual answer to a Range request, does
        // too. A 404 gives 104.
        if (status >= 200 && status < 300) return 0;
        return status == 0 ? 103 : 104;
    }

    // The HTTP status, 0 when nothing answered.
    // `scripted`: sent with an Origin as a page's script does; an answer without
    // Access-Control-Allow-Origin then counts as none.
    int fetch(const std::string& url, const std::string& range, std::string* body = nullptr, bool scripted = false) {
        // The status stays 0 and the body empty unless a usable answer comes. A URL that is not
        // plain http is recorded the same way, with no request made.
        Fetch record{url, range, 0, {}, scripted ? SCRIPT_ORIGIN : ""};
        const std::string scheme = "http://";
        if (url.rfind(scheme, 0) == 0) {
            const auto slash = url.find('/', scheme.size());
            const std::string origin = url.substr(0, slash);
            // The search began after the scheme, so the slash found is the one that starts the
            // path. A URL without a path asks for "/".
            const std::string path = slash == std::string::npos ? "/" : url.substr(slash);
            httplib::Client client(origin);
            client.set_connection_timeout(std::chrono::seconds(5));
            // Longer than the server's wait for a segment being made.
            client.set_read_timeout(std::chrono::seconds(scripted ? 30 : 10));
            httplib::Headers headers;
            if (!range.empty()) headers.emplace("Range", range);
            if (scripted) headers.emplace("Origin", SCRIPT_ORIGIN);
            if (auto response = client.Get(path.c_str(), headers)) {
                const std::string allowed = response->get_header_value("Access-Control-Allow-Origin");
                // An answer a page's script may not read leaves the record at status 0, so it
                // fails as a network error, 103, even if the server said 200.
                if (!scripted || allowed == "*" || allowed == SCRIPT_ORIGIN) {
                    record.status = response->status;
                    record.body = response->body;
                }
            }
        }
        // Copied out before the record is moved into the list.
        const int status = record.status;
        if (body != nullptr) *body = record.body;
        // Locked only after the request is done. Holding the mutex during a slow download would
        // block the I/O thread and the tests' queries.
        std::lock_guard lock(_mutex);
        _fetches.push_back(std::move(record));
        return status;
    }

    void startMedia(const std::shared_ptr<Session>& session, const std::string& source, const json& payload,
                    const json& requestId) {
        if (_options.loadDelay.count() > 0) {
            auto timer = std::make_shared<asio::steady_timer>(_io, _options.loadDelay);
            _timers.push_back(timer);
            // Until the timer fires the previous media, if there is one, stays in place and can
            // still be controlled. The app is checked again because it may be stopped during the
            // delay.
            timer->async_wait([this, session, source, payload, requestId, timer](const asio::error_code& ec) {
                std::erase(_timers, timer);
                if (!ec && _app) playMedia(session, source, payload, requestId);
            });
            return;
        }
        playMedia(session, source, payload, requestId);
    }

    void playMedia(const std::shared_ptr<Session>& session, const std::string& source, const json& payload,
                   const json& requestId) {
        // Replaces whatever was playing, without an IDLE status for it. The new id makes requests
        // for the old media fail, and `since` starts at the present moment. A LOAD without
        // autoplay starts PLAYING, one without currentTime at 0.
        _media = Media{++_mediaCounter, payload, payload.value("autoplay", true) ? "PLAYING" : "PAUSED", "",
                       payload.value("currentTime", 0.0)};
        const json media = payload.value("media", json::object());
        std::string why;
        if (media.contains("textTrackStyle")) _media->textTrackStyle = *acceptedStyle(media["textTrackStyle"], why);
        _media->activeTrackIds = payload.value("activeTrackIds", json::array());
        updateSnapshot();
        broadcastMedia(requestId, true, session, source);
    }

    // The player gives up on the media it took: IDLE with idleReason ERROR.
    void failPlayerLater(std::chrono::milliseconds delay) {
        auto timer = std::make_shared<asio::steady_timer>(_io, delay);
        _timers.push_back(timer);
        // The media session the load makes (after loadDelay, when there is one); a later load's is not failed.
        const std::int64_t failed = _mediaCounter + (_options.loadDelay.count() > 0 ? 1 : 0);
        timer->async_wait([this, timer, failed](const asio::error_code& ec) {
            std::erase(_timers, timer);
            if (ec || !_media || _media->mediaSessionId != failed) return;
            settle();
            _media->playerState = "IDLE";
            _media->idleReason = "ERROR";
            updateSnapshot();
            broadcastMedia(std::nullopt, false);
            endMedia();
        });
    }

    // Sends nothing: callers broadcast the IDLE status first, while _media still exists to
    // describe it.
    void endMedia() {
        _media.reset();
        updateSnapshot();
    }

    json receiverStatus(const json& requestId) const {
        json status = {{"volume", {{"level", _volumeLevel}, {"muted", _volumeMuted}, {"controlType", "attenuation"},
                                   {"stepInterval", 0.05}}}};
        json apps = json::array();
        if (_app) {
            apps.push_back({{"appId", APP_ID},
                            {"displayName", "Default Media Receiver"},
                            {"iconUrl", "http://fake.invalid/icon.png"},
                            {"isIdleScreen", false},
                            {"namespaces", _app->ready ? json::array({{{"name", NS_MEDIA}}}) : json::array()},
                            {"sessionId", _app->sessionId},
                            {"statusText", _app->ready ? "Ready To Cast" : ""},
                            {"transportId", _app->transportId}});
        }
        // Present even when nothing runs, as an empty list.
        status["applications"] = apps;
        json out = {{"type", "RECEIVER_STATUS"}, {"status", status}};
        out["requestId"] = requestId.is_null() ? json(0) : requestId;
        return out;
    }

    // Pure reading of the state, used for replies and unasked statuses alike. withMedia adds the
    // media description, which is sent for LOAD, GET_STATUS and track updates and left out for
    // changes of state or position.
    json mediaStatus(const json& requestId, bool withMedia) const {
        json entries = json::array();
        if (_media) {
            json entry = {{"mediaSessionId", _media->mediaSessionId},
                          {"playbackRate", 1},
                          {"playerState", _media->playerState},
                          {"currentTime", position()},
                          {"supportedMediaCommands", 15},
                          {"volume", {{"level", 1.0}, {"muted", false}}},
                          {"activeTrackIds", _media->activeTrackIds}};
            if (!_media->idleReason.empty()) entry["idleReason"] = _media->idleReason;
            if (withMedia) {
                json media = _media->loadRequest.value("media", json::object());
                // The duration comes from the options and overrides one given in the LOAD. The
                // style below is the merged one, so a client sees its track updates reflected.
                media["duration"] = _options.mediaDuration;
                if (_media->textTrackStyle.is_object()) media["textTrackStyle"] = _media->textTrackStyle;
                entry["media"] = media;
            }
            entries.push_back(entry);
        }
        json out = {{"type", "MEDIA_STATUS"}, {"status", entries}};
        out["requestId"] = requestId.is_null() ? json(0) : requestId;
        return out;
    }

    // The requester gets the reply with its request id, every other connected sender a status with 0.
    void broadcastReceiver(const std::shared_ptr<Session>& requester, const std::string& source, const json& requestId) {
        for (auto& session : _sessions) {
            for (const auto& sender : session->senders) {
                // The connection and the source id must both match, since another client may use
                // the same source id. Anyone else gets request id 0.
                const bool asked = session == requester && sender == source;
                send(session, envelope(RECEIVER, sender, NS_RECEIVER, receiverStatus(asked ? requestId : json())));
            }
        }
        // A request sent without a CONNECT still gets its reply, although that sender is in no set
        // and the loop above passed it by.
        if (requester && !requester->senders.count(source)) {
            send(requester, envelope(RECEIVER, source, NS_RECEIVER, receiverStatus(requestId)));
        }
    }

    void broadcastMedia(const std::optional<json>& requestId, bool withMedia,
                        const std::shared_ptr<Session>& requester = nullptr, const std::string& source = {}) {
        if (!_app) return;
        for (auto& session : _sessions) {
            // Goes to source ids connected to the app; a virtual connection to the receiver alone
            // is not enough to get media statuses.
            for (const auto& sender : session->mediaSenders) {
                const bool asked = session == requester && sender == source;
                send(session, envelope(_app->transportId, sender, NS_MEDIA,
                                       mediaStatus(asked && requestId ? *requestId : json(), withMedia)));
            }
        }
    }

    // The I/O thread's state is copied under the lock so that tests need not touch _app or _media.
    // It has to be called after each change. The position is that of the moment of the call and
    // does not advance until the next one.
    void updateSnapshot() {
        std::lock_guard lock(_mutex);
        _snapshot.appRunning = _app.has_value();
        _snapshot.mediaSessionId = _media ? std::optional(_media->mediaSessionId) : std::nullopt;
        _snapshot.playerState = _media ? _media->playerState : "";
        _snapshot.currentTime = position();
        _snapshot.volumeLevel = _volumeLevel;
        _snapshot.volumeMuted = _volumeMuted;
        // Kept when the media has ended, so a test can still look at the last LOAD; the other
        // media fields are cleared.
        if (_media) _snapshot.loadRequest = _media->loadRequest;
        _snapshot.textTrackStyle = _media ? _media->textTrackStyle : json();
        _snapshot.activeTrackIds = _media ? _media->activeTrackIds : json::array();
    }

    // Declared before the acceptor, the timers and the sessions. Members are destroyed in reverse
    // order, so these are gone before the context they refer to.
    asio::io_context _io;
    asio::ssl::context _tls;
    tcp::acceptor _acceptor;
    // Keeps run() from returning while no operation is pending. The destructor resets it to let
    // the thread end.
    asio::executor_work_guard<asio::io_context::executor_type> _work;
    std::thread _thread;

    // I/O thread only.
    std::vector<std::shared_ptr<Session>> _sessions;
    std::vector<std::shared_ptr<asio::steady_timer>> _timers;
    std::optional<App> _app;
    std::optional<Media> _media;
    int _appCounter = 0;
    std::int64_t _mediaCounter = 0;
    double _volumeLevel = 1.0;
    bool _volumeMuted = false;
    std::unique_ptr<TinyHttpServer> _information;
};

// When this returns the socket is listening and port() is final, so a client may connect at once.
// A failure to open, bind or listen throws.
FakeCastReceiver::FakeCastReceiver(Options options) : _impl(std::make_unique<Impl>(std::move(options))) {}
// Defined here, where Impl is a complete type, because the unique_ptr has to be able to delete it.
FakeCastReceiver::~FakeCastReceiver() = default;

// Read without a lock: the port and the options are set before the I/O thread starts and are not
// changed afterwards.
std::uint16_t FakeCastReceiver::port() const { return _impl->_port; }
const FakeCastReceiver::Options& FakeCastReceiver::options() const { return _impl->_options; }

cast::DeviceInfo FakeCastReceiver::deviceInfo() const {
    cast::DeviceInfo info;
    info.friendlyName = _impl->_options.friendlyName;
    info.modelName = _impl->_options.modelName;
    info.uuid = _impl->_options.uuid;
    info.host = _impl->_options.bindAddress;
    info.port = _impl->_port;
    info.capabilities = _impl->_options.capabilities;
    // Bit 5 has the value 32: capabilities of 37 mark a group, 5 do not.
    info.isGroup = (info.capabilities & (1u << 5)) != 0;
    if (_impl->_informationPort != 0) {
        info.informationPort = _impl->_informationPort;
    }
    return info;
}

std::uint16_t FakeCastReceiver::informationPort() const { return _impl->_informationPort; }

nlohmann::json FakeCastReceiver::deviceInformationOf(const std::string& name, const std::string& modelName) {
    return {{"name", name}, {"device_info", {{"model_name", modelName}, {"manufacturer", "Maker"}}}};
}

void FakeCastReceiver::setPlayerState(const std::string& state) { _impl->setPlayerState(state); }
void FakeCastReceiver::setPosition(double seconds) { _impl->setPosition(seconds); }
void FakeCastReceiver::closeAppConnections() { _impl->closeAppConnections(); }
void FakeCastReceiver::stopApp() { _impl->stopApp(); }
void FakeCastReceiver::dropConnections() { _impl->dropConnections(); }
// Applies to connections that arrive afterwards; those already open are left alone. Use
// dropConnections() to end them.
void FakeCastReceiver::setRefuseConnections(bool refuse) { _impl->_refuse = refuse; }
void FakeCastReceiver::setAnswerPings(bool answer) { _impl->_answerPings = answer; }
void FakeCastReceiver::setFailLoad(bool fail) { _impl->_failLoad = fail; }
void FakeCastReceiver::setReadinessDelay(std::chrono::milliseconds delay) { _impl->_readinessDelayMs = delay.count(); }
void FakeCastReceiver::sendMalformedFrames() { _impl->sendMalformedFrames(); }
void FakeCastReceiver::sendOversizedFrame() { _impl->sendOversizedFrame(); }
void FakeCastReceiver::sendPing() { _impl->sendPing(); }

// Returns a copy made under the lock, so the caller can walk it while the I/O thread goes on
// adding messages.
std::vector<FakeCastReceiver::Received> FakeCastReceiver::received() const {
    std::lock_guard lock(_impl->_mutex);
    return _impl->_received;
}

// Payloads whose namespace and type both match exactly, in the order they arrived. One without a
// type is found by asking for the empty type.
std::vector<nlohmann::json> FakeCastReceiver::received(const std::string& ns, const std::string& type) const {
    std::vector<nlohmann::json> out;
    std::lock_guard lock(_impl->_mutex);
    for (const auto& r : _impl->_received) {
        if (r.ns == ns && r.payload.value("type", "") == type) out.push_back(r.payload);
    }
    return out;
}

// A fetch appears here once it is over, so one still waiting for its server is not listed yet.
std::vector<FakeCastReceiver::Fetch> FakeCastReceiver::fetches() const {
    std::lock_guard lock(_impl->_mutex);
    return _impl->_fetches;
}

FakeCastReceiver::PlayerSnapshot FakeCastReceiver::player() const {
    std::lock_guard lock(_impl->_mutex);
    return _impl->_snapshot;
}

int FakeCastReceiver::connectionsAccepted() const {
    std::lock_guard lock(_impl->_mutex);
    return _impl->_accepted;
}

int FakeCastReceiver::openConnections() const {
    std::lock_guard lock(_impl->_mutex);
    return _impl->_open;
}

bool FakeCastReceiver::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tried before the clock is read, so it is tested at least once even with a
    // timeout of 0, and once more after the last sleep. It runs on the caller's thread with no
    // lock held, so it may call the locking getters above.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace welmo::fakecast
