#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Values exchanged between the Cast protocol client and its users.
namespace welmo::cast {

// What a device announces about itself over mDNS (TXT keys fn, md, id, ca) plus where it listens.
struct DeviceInfo {
    std::string friendlyName;
    std::string modelName;
    std::string uuid;
    std::string host;  // IPv4 address as text
    std::uint16_t port = 8009;
    std::uint32_t capabilities = 0;  // the "ca" bitmask
    bool isGroup = false;            // a speaker group (multizone)

    static constexpr std::uint32_t CAPABILITY_VIDEO_OUT = 1u << 0;
    static constexpr std::uint32_t CAPABILITY_AUDIO_OUT = 1u << 2;

    bool playsVideo() const { return !isGroup && (capabilities & CAPABILITY_VIDEO_OUT) != 0; }
};

// Connection status texts reported by the client.
inline constexpr const char* CONNECTION_CONNECTING = "CONNECTING";
inline constexpr const char* CONNECTION_CONNECTED = "CONNECTED";
inline constexpr const char* CONNECTION_DISCONNECTED = "DISCONNECTED";
inline constexpr const char* CONNECTION_FAILED = "FAILED";
inline constexpr const char* CONNECTION_FAILED_RESOLVE = "FAILED_RESOLVE";
inline constexpr const char* CONNECTION_LOST = "LOST";

// The player state the client reports before the receiver has reported one.
inline constexpr const char* PLAYER_STATE_UNKNOWN = "UNKNOWN";

struct ConnectionStatus {
    std::string status;  // one of the CONNECTION_* texts
};

// The receiver device and the application running on it. Items the status did not carry are empty.
struct ReceiverStatus {
    std::optional<bool> volumeMuted;
    std::optional<double> volumeLevel;
    std::optional<std::string> appId;
    std::optional<std::string> displayName;
    std::optional<std::string> iconUrl;
    std::optional<std::string> sessionId;
    std::optional<std::string> transportId;
};

// The media session on the receiver. Items the status did not carry are empty; `images` is the
// list of image URLs of the media (empty when the status lists none).
struct MediaStatus {
    std::optional<bool> supportsPause;
    std::optional<bool> supportsSeek;
    std::optional<bool> supportsStreamMute;
    std::optional<bool> supportsStreamVolume;
    std::optional<bool> supportsSkipForward;
    std::optional<bool> supportsSkipBackward;
    std::optional<bool> supportsQueueNext;
    std::optional<bool> supportsQueuePrevious;
    std::optional<bool> volumeMuted;
    std::optional<double> volumeLevel;
    std::optional<std::string> playerState;  // PLAYING, BUFFERING, PAUSED, IDLE or PLAYER_STATE_UNKNOWN
    std::optional<std::string> idleReason;
    std::optional<double> duration;          // seconds
    std::optional<double> currentTime;       // seconds, the client's adjusted position at delivery
    std::optional<std::string> title;
    std::vector<std::string> images;
    std::optional<std::string> contentId;
    std::optional<std::int64_t> mediaSessionId;
};

// What a LOAD carries.
struct LoadRequest {
    std::string contentUrl;
    std::string contentType = "video/mp4";
    std::string title;
    std::optional<std::string> subtitlesUrl;  // one text track, active from the start, when set
    std::string subtitlesMime = "text/vtt";
    std::optional<std::string> thumbnailUrl;
    bool autoplay = true;
};

}  // namespace welmo::cast
