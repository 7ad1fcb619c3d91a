#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
    std::uint16_t informationPort = 8008;  // where it publishes its device information over HTTP

    static constexpr std::uint32_t CAPABILITY_VIDEO_OUT = 1u << 0;
    static constexpr std::uint32_t CAPABILITY_AUDIO_OUT = 1u << 2;

    bool playsVideo() const { return !isGroup && (capabilities & CAPABILITY_VIDEO_OUT) != 0; }
};

}  // namespace welmo::cast

namespace welmo {

// The connection to the device as the client reports it.
enum class CastConnectionState { Connecting, Connected, Disconnected, Failed, FailedResolve, Lost };

// The receiver's media player; Unknown until the receiver has reported a state.
enum class CastPlayerState { Playing, Buffering, Paused, Idle, Unknown };

// The client's text for a member ("CONNECTED", "FAILED_RESOLVE", ...).
std::string_view toString(CastConnectionState state);
// The Cast media protocol's player-state words ("PLAYING", ...), and "UNKNOWN".
std::string_view toString(CastPlayerState state);
// The member whose text is `text`; nothing for a text outside the members.
std::optional<CastConnectionState> castConnectionStateFromString(std::string_view text);
std::optional<CastPlayerState> castPlayerStateFromString(std::string_view text);

}  // namespace welmo

namespace welmo::cast {

struct ConnectionStatus {
    CastConnectionState state = CastConnectionState::Disconnected;
    // Why the connection failed or was lost; empty otherwise.
    std::string reason;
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
    std::optional<CastPlayerState> playerState;
    std::optional<std::string> idleReason;
    std::optional<double> duration;          // seconds
    std::optional<double> currentTime;       // seconds, the client's adjusted position at delivery
    std::optional<std::string> title;
    std::vector<std::string> images;
    std::optional<std::string> contentId;
    std::optional<std::int64_t> mediaSessionId;
};

// How the receiver draws text tracks, in the media protocol's terms: colours as "#RRGGBBAA", the
// edge type NONE, OUTLINE or DROP_SHADOW, the window type NONE, and the generic font family
// SANS_SERIF, SERIF or MONOSPACED_SANS_SERIF.
struct TextTrackStyle {
    double fontScale = 1.0;
    std::string foregroundColor = "#FFFFFFFF";
    std::string backgroundColor = "#00000000";
    std::string edgeType = "NONE";
    std::string edgeColor = "#000000FF";
    std::string windowType = "NONE";
    std::string fontGenericFamily = "SANS_SERIF";

    bool operator==(const TextTrackStyle&) const = default;
};

// What a LOAD carries.
struct LoadRequest {
    std::string contentUrl;
    std::string contentType = "video/mp4";
    std::string title;
    std::optional<std::string> subtitlesUrl;  // one text track, active from the start, when set
    std::string subtitlesMime = "text/vtt";
    // The look of that track; the receiver's own when not set.
    std::optional<TextTrackStyle> textTrackStyle;
    std::optional<std::string> thumbnailUrl;
    bool autoplay = true;
    std::string streamType = "BUFFERED";
    // Seconds; left to the player to find out when not set.
    std::optional<double> duration;
    // Where playback starts, in seconds.
    double currentTime = 0;
    // Of a segmented (HLS) stream: how its segments are packed ("fmp4"); players take TS otherwise.
    std::optional<std::string> hlsSegmentFormat;
    std::optional<std::string> hlsVideoSegmentFormat;
};

}  // namespace welmo::cast
