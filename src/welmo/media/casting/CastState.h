#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "welmo/media/casting/CastException.h"
#include "welmo/media/casting/cast/CastTypes.h"
#include "welmo/utils/chrono/TimeUnit.h"

namespace welmo {

// The friendly name a Cast device announces on the network.
using DeviceName = std::string;
// 0.0 (silent) to 1.0 (full).
using VolumeLevel = double;

// What the current media allows.
struct CastCapabilities {
    bool canPause = false;
    bool canSeek = false;
    bool canSetMute = false;
    bool canSetVolume = false;
    bool canSkipForward = false;
    bool canSkipBackward = false;
    bool canQueueNext = false;
    bool canQueuePrevious = false;

    bool operator==(const CastCapabilities&) const = default;
};

// The media on the receiver.
struct CastMediaState {
    // The device's volume, from receiver statuses only: what is shown and what controls step.
    bool volumeMuted = false;
    VolumeLevel volumeLevel = 1.0;
    // The media stream's own volume, from media statuses.
    bool streamVolumeMuted = false;
    VolumeLevel streamVolumeLevel = 1.0;
    CastPlayerState playerState = CastPlayerState::Unknown;
    TimeUnit duration = Seconds(0);
    TimeUnit currentTime = Seconds(0);
    std::string title;
    std::string displayName;
    std::string iconUrl;
    std::string imageUrl;
    std::optional<std::string> contentUrl;
    // Why the player last went idle ("FINISHED", "CANCELLED", "INTERRUPTED", "ERROR"), as the
    // receiver said; kept on the defaults the media part goes back to, cleared when media plays.
    std::optional<std::string> idleReason;
    // Wall-clock seconds since the Unix epoch at which the last media status was applied.
    std::optional<TimeUnit> lastPositionUpdateTimestamp;

    // The estimated position now: currentTime plus the seconds since the last media status,
    // whatever the player state, limited neither to the duration nor to zero.
    TimeUnit adjustedPosition() const;
    TimeUnit adjustedPositionAt(TimeUnit now) const;

    bool isPlaying() const;
    bool isPaused() const;
    bool isStopped() const;

    // A default media state that keeps what the receiver status reported about the device's volume.
    CastMediaState withoutMedia() const;

    bool operator==(const CastMediaState&) const = default;
};

// Everything known about the device and its media. A plain value: copies are deep.
struct CastState {
    CastConnectionState connection = CastConnectionState::Disconnected;
    std::optional<DeviceName> deviceName;
    CastCapabilities capabilities;
    CastMediaState mediaState;

    bool isConnected() const;
    bool isConnectedOrRecoverable() const;

    // Applies whichever statuses are given, in the order connection, receiver, media. An item that
    // a status does not carry keeps the field's value; the media status's images always decide
    // imageUrl. `now` stamps the media status (wall-clock seconds since the epoch).
    void update(const cast::MediaStatus* mediaStatus = nullptr, const cast::ReceiverStatus* castStatus = nullptr,
                const cast::ConnectionStatus* connectionStatus = nullptr);
    void update(const cast::MediaStatus& mediaStatus, TimeUnit now);
    void update(const cast::MediaStatus& mediaStatus);
    void update(const cast::ReceiverStatus& castStatus);
    void update(const cast::ConnectionStatus& connectionStatus);

    bool operator==(const CastState&) const = default;
};

// Whole seconds since the Unix epoch, rounded down.
TimeUnit wallClockSeconds();

}  // namespace welmo
