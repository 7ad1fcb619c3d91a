#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "welmo/media/casting/cast/CastProtocol.h"
#include "welmo/media/casting/cast/CastTypes.h"

namespace spdlog {
class logger;
}

namespace welmo::cast {

// How the LOAD in flight ended: an empty message when its media became active, else the message for
// the user, with what the receiver said when it answered LOAD_FAILED.
struct LoadEnd {
    std::string message;
    std::optional<LoadRefusal> refusal;
};

// What the session asks of its device after a message or a call.
struct SessionOutput {
    // To go out on the channel, in this order.
    std::vector<Message> send;
    // To hand to the listeners, in this order.
    std::vector<std::variant<ReceiverStatus, MediaStatus>> reports;
    // The receiver has reported its status: the device is ready.
    bool ready = false;
    // The LOAD in flight is over.
    std::optional<LoadEnd> loadEnded;
};

// The receiver and media namespaces of one device: the application running on the receiver and
// the virtual connection to it, the media session, the LOAD in flight. Messages in, messages and
// reports out; it owns no socket, thread, timer or promise, so every rule here can be driven by a
// table of messages.
class CastSession {
public:
    // `deviceName` goes into the messages for the user; `log` may be null.
    explicit CastSession(std::string deviceName, std::shared_ptr<spdlog::logger> log = nullptr);

    // The channel is open (again): ask for the receiver's status.
    SessionOutput channelOpened();
    // The channel is gone, and the connection to the application with it; a LOAD in flight ends
    // with `message`. The media session is looked for again once the channel is back.
    SessionOutput channelLost(const std::string& message);
    // Leaving on purpose: closes the connection to the application, ends a LOAD in flight with
    // `message` and forgets everything.
    SessionOutput close(const std::string& message);

    // A message of the receiver or media namespace, or a CLOSE from an application's transport.
    SessionOutput onMessage(const Message& message);

    // Starts the LOAD in flight: launches the media receiver when it is not running, waits until it
    // takes connections, then loads. Replaces an earlier LOAD in flight without a word.
    SessionOutput load(const LoadRequest& request);
    // Ends the LOAD in flight with `message`.
    SessionOutput cancelLoad(const std::string& message);
    // The media receiver has had `waited` to get ready: a LOAD that it has not taken ends.
    SessionOutput appWaitExpired(std::chrono::milliseconds waited);
    bool loadInFlight() const { return _load.has_value(); }

    // Receiver namespace.
    SessionOutput quitApp();
    SessionOutput setVolume(double level);
    SessionOutput setVolumeMuted(bool muted);
    // Media namespace: nothing without an active media session.
    SessionOutput mediaCommand(const std::string& type);
    SessionOutput seek(double seconds);
    // A new look for the text track of the media loaded; nothing without an active media session.
    SessionOutput setTextTrackStyle(const TextTrackStyle& style);

private:
    struct Load {
        LoadRequest request;
        std::optional<std::int64_t> requestId;       // set once the LOAD went out
        std::optional<std::int64_t> mediaSessionId;  // from the reply to the LOAD
    };

    void onReceiverMessage(const Payload& payload, SessionOutput& out);
    void onReceiverStatus(const ParsedReceiverStatus& parsed, SessionOutput& out);
    void onMediaMessage(const Payload& payload, SessionOutput& out);
    void onMediaStatuses(const Payload& payload, std::vector<MediaStatus> statuses, SessionOutput& out);
    void onAppClosed(const std::string& transportId, SessionOutput& out);
    void join(SessionOutput& out);
    void sendLoad(SessionOutput& out);
    void endMediaSession(const std::string& reason, SessionOutput& out);
    void endLoad(std::string message, SessionOutput& out, std::optional<LoadRefusal> refusal = std::nullopt);
    void forgetApp();
    std::int64_t nextRequestId() { return ++_requestId; }

    std::string _deviceName;
    std::shared_ptr<spdlog::logger> _log;
    std::int64_t _requestId = 0;
    std::optional<ReceiverApp> _app;          // the application that speaks media
    std::optional<ReceiverApp> _startingApp;  // the media receiver, listed but not taking connections yet
    std::string _joinedTransport;   // CONNECT sent to this application on the current channel
    bool _heardFromJoined = false;  // and it has answered, so the connection stands
    std::string _sessionTransport;  // the application our media session lives in, kept across reconnections
    std::string _closedTransport;   // the application that closed our connection; not joined again unasked
    std::optional<std::int64_t> _mediaSessionId;
    MediaStatus _lastMedia;
    std::optional<Load> _load;
};

}  // namespace welmo::cast
