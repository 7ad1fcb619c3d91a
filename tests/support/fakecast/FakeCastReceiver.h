#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "welmo/media/casting/cast/CastTypes.h"

namespace welmo::fakecast {

struct FakeCastOptions {
    std::string friendlyName = "Fake TV";
    std::string modelName = "Chromecast";
    std::string uuid = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    std::uint32_t capabilities = 4101;  // video out, audio out, and more
    std::string bindAddress = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    bool answerPings = true;
    bool failLoad = false;  // answer LOAD with LOAD_FAILED
    // A player without an AC-3 decoder (a TV without Dolby Digital): a fetched movie whose audio
    // is AC-3 or E-AC-3 fails to load with LOAD_FAILED (a decode error). Needs fetchMedia.
    bool refuseAc3 = false;
    // Video codecs its player has no decoder for ("hevc", "vp9", "av1"): a fetched movie or HLS
    // init segment carrying one fails to load with LOAD_FAILED, as refuseAc3. Needs fetchMedia.
    std::vector<std::string> refuseVideo;
    // What it cannot decode (refuseAc3, refuseVideo) is taken instead: the LOAD plays, and the
    // player ends IDLE with idleReason ERROR failAfter later, as many devices do.
    bool failAfterLoad = false;
    std::chrono::milliseconds failAfter{300};
    // The device information it publishes over HTTP (served on a port of its own on loopback);
    // null: none, as newer firmware.
    nlohmann::json deviceInformation = nullptr;
    // Fetch the loaded movie (with a Range header) and subtitles before playing; of an HLS load,
    // the playlist, its init segment and first segments, as a web player does. A failed fetch
    // answers LOAD_FAILED with the detailed error code of its kind (103 when nothing answered,
    // 104 for an HTTP error).
    bool fetchMedia = true;
    std::chrono::milliseconds readinessDelay{0};  // delay of the RECEIVER_STATUS replies to GET_STATUS
    std::chrono::milliseconds loadDelay{0};       // delay before the media starts after a LOAD
    // How long a launched application takes to start. Meanwhile it is listed without namespaces
    // and answers a CONNECT to its transport with CLOSE, as a real receiver's starting app does.
    std::chrono::milliseconds appStartDelay{0};
    double mediaDuration = 60.0;                  // seconds, reported for loaded media
    // The playhead moves on while PLAYING, as a receiver's does, and stands where it was while
    // PAUSED or BUFFERING; off, it moves only when set or sought.
    bool playsInRealTime = false;

    // A speaker: audio out, no video out.
    static FakeCastOptions audioOnly(std::string name) {
        FakeCastOptions o;
        o.friendlyName = std::move(name);
        o.modelName = "Google Home";
        o.capabilities = 4;
        return o;
    }
    // A multizone group of speakers.
    static FakeCastOptions speakerGroup(std::string name) {
        FakeCastOptions o;
        o.friendlyName = std::move(name);
        o.modelName = "Google Cast Group";
        o.capabilities = 2084;
        return o;
    }
};

// A Cast receiver on a TLS socket that speaks the real protocol: length-prefixed CastMessage frames
// with JSON payloads on the connection, heartbeat, receiver and media namespaces. It runs one
// default media receiver application, fetches what it is told to load over HTTP the way a
// receiver does, and lets a test drive its player and inject faults.
class FakeCastReceiver {
public:
    using Options = FakeCastOptions;

    struct Received {
        std::string sourceId;
        std::string destinationId;
        std::string ns;
        nlohmann::json payload;
    };

    struct Fetch {
        std::string url;
        std::string range;  // the Range header sent, "" for none
        int status = 0;     // HTTP status, 0 when the request failed
        std::string body;
        std::string origin;  // the Origin header of a scripted request, "" for none
    };

    struct PlayerSnapshot {
        bool appRunning = false;
        std::optional<std::int64_t> mediaSessionId;
        std::string playerState;  // "" when no media
        double currentTime = 0;
        double volumeLevel = 1.0;
        bool volumeMuted = false;
        nlohmann::json loadRequest;  // the last LOAD payload accepted
        // The text track style in force: the members a receiver knows, from the LOAD's media and
        // the tracks updates since (each given member replaces the one before). Null with none.
        nlohmann::json textTrackStyle;
        nlohmann::json activeTrackIds = nlohmann::json::array();
    };

    explicit FakeCastReceiver(Options options = {});
    ~FakeCastReceiver();
    FakeCastReceiver(const FakeCastReceiver&) = delete;
    FakeCastReceiver& operator=(const FakeCastReceiver&) = delete;

    std::uint16_t port() const;
    const Options& options() const;
    // What an mDNS answer for this receiver carries (and where it publishes its device information).
    cast::DeviceInfo deviceInfo() const;
    // The port of its device information; 0 without one.
    std::uint16_t informationPort() const;
    // What a device of a model publishes: its name and the model name and maker of its device_info.
    static nlohmann::json deviceInformationOf(const std::string& name, const std::string& modelName);

    // Driving the player; each sends a MEDIA_STATUS to the connected senders.
    void setPlayerState(const std::string& state);  // PLAYING, PAUSED, BUFFERING or IDLE (finished)
    void setPosition(double seconds);
    // The application closes its connections (as when another sender takes over) and keeps running.
    void closeAppConnections();
    // The application stops, as when the user ends it on the TV.
    void stopApp();

    // Faults.
    void dropConnections();                  // every socket closed abruptly
    void setRefuseConnections(bool refuse);  // new connections closed at once
    void setAnswerPings(bool answer);
    void setFailLoad(bool fail);
    void setReadinessDelay(std::chrono::milliseconds delay);
    void sendMalformedFrames();  // a frame that is not a CastMessage, and one whose payload is not JSON
    void sendOversizedFrame();   // a frame announcing (and carrying) more than 64 KiB
    void sendPing();             // a heartbeat PING to every connected sender

    // Observing.
    std::vector<Received> received() const;
    std::vector<nlohmann::json> received(const std::string& ns, const std::string& type) const;
    std::vector<Fetch> fetches() const;
    PlayerSnapshot player() const;
    int connectionsAccepted() const;
    int openConnections() const;

    // Polls `condition` every 10 ms until it holds or `timeout` passes.
    static bool waitFor(const std::function<bool()>& condition,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

private:
    class Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace welmo::fakecast
