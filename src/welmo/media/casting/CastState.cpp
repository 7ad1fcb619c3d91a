/*
 * Merges the partial statuses a Cast device sends into one CastState value and answers questions
 * about playback and connection from it. A receiver status feeds the device's volume, name and
 * icon, a media status the capabilities, stream and player fields, and a connection status the
 * connection alone. Each media status also leaves a time stamp, from which the current position is
 * later estimated without asking the device. Nothing here locks, so callers sharing a state
 * between threads must guard it themselves.
 */
#include "welmo/media/casting/CastState.h"

#include <chrono>
#include <utility>

namespace welmo {

namespace {

template <typename T>
void assignIfSet(T& field, const std::optional<T>& item) {
    if (item) {
        field = *item;
    }
}

// Kept apart from assignIfSet because building a TimeUnit from a received number can throw. The
// exception comes before the assignment, so the field keeps its old value and the rest of the
// status is still applied.
void assignSeconds(TimeUnit& field, const std::optional<double>& seconds) {
    if (!seconds) {
        return;
    }
    try {
        field = Seconds(*seconds);
    } catch (const TimeUnitTypeError&) {
        // A count no value can hold (not finite, out of range): keep what we had.
    }
}

}  // namespace

TimeUnit wallClockSeconds() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return Seconds(std::chrono::floor<std::chrono::seconds>(sinceEpoch).count());
}

TimeUnit CastMediaState::adjustedPosition() const { return adjustedPositionAt(wallClockSeconds()); }

// With currentTime 60 stamped at 1000, a call at 1005 gives 65. Before the first media status
// there is no stamp to count from, so currentTime is returned as it stands.
TimeUnit CastMediaState::adjustedPositionAt(TimeUnit now) const {
    if (!lastPositionUpdateTimestamp) {
        return currentTime;
    }
    return currentTime + (now - *lastPositionUpdateTimestamp);
}

bool CastMediaState::isPlaying() const {
    return playerState == CastPlayerState::Playing || playerState == CastPlayerState::Buffering;
}
bool CastMediaState::isPaused() const { return playerState == CastPlayerState::Paused; }
// Defined by exclusion: Idle and Unknown both count as stopped, so a fresh state does too.
bool CastMediaState::isStopped() const { return !isPlaying() && !isPaused(); }

CastMediaState CastMediaState::withoutMedia() const {
    // Starting from defaults also drops the time stamp, so the estimated position stays at zero
    // instead of running on.
    CastMediaState cleared;
    cleared.volumeMuted = volumeMuted;
    cleared.volumeLevel = volumeLevel;
    return cleared;
}

bool CastState::isConnected() const {
    return connection == CastConnectionState::Connected || connection == CastConnectionState::Connecting;
}
bool CastState::isConnectedOrRecoverable() const {
    return isConnected() || connection == CastConnectionState::Lost;
}

void CastState::update(const cast::MediaStatus* mediaStatus, const cast::ReceiverStatus* castStatus,
                       const cast::ConnectionStatus* connectionStatus) {
    if (connectionStatus) {
        update(*connectionStatus);
    }
    if (castStatus) {
        update(*castStatus);
    }
    if (mediaStatus) {
        update(*mediaStatus);
    }
}

void CastState::update(const cast::ConnectionStatus& status) {
    connection = status.state;
}

void CastState::update(const cast::ReceiverStatus& status) {
    assignIfSet(mediaState.volumeMuted, status.volumeMuted);
    assignIfSet(mediaState.volumeLevel, status.volumeLevel);
    assignIfSet(mediaState.displayName, status.displayName);
    assignIfSet(mediaState.iconUrl, status.iconUrl);
}

void CastState::update(const cast::MediaStatus& status) { update(status, wallClockSeconds()); }

void CastState::update(const cast::MediaStatus& status, TimeUnit now) {
    assignIfSet(capabilities.canPause, status.supportsPause);
    assignIfSet(capabilities.canSeek, status.supportsSeek);
    assignIfSet(capabilities.canSetMute, status.supportsStreamMute);
    assignIfSet(capabilities.canSetVolume, status.supportsStreamVolume);
    assignIfSet(capabilities.canSkipForward, status.supportsSkipForward);
    assignIfSet(capabilities.canSkipBackward, status.supportsSkipBackward);
    assignIfSet(capabilities.canQueueNext, status.supportsQueueNext);
    assignIfSet(capabilities.canQueuePrevious, status.supportsQueuePrevious);
    // The stream's own volume (nearly always full) is not the device's: kept apart.
    assignIfSet(mediaState.streamVolumeMuted, status.volumeMuted);
    assignIfSet(mediaState.streamVolumeLevel, status.volumeLevel);
    assignIfSet(mediaState.playerState, status.playerState);
    // Tests the merged state, not the status, so a reason arriving without a player state is still
    // taken while the player is idle. An idle status without a reason keeps the earlier one.
    if (mediaState.playerState == CastPlayerState::Idle) {
        if (status.idleReason) {
            mediaState.idleReason = status.idleReason;
        }
    } else if (status.playerState) {
        mediaState.idleReason.reset();
    }
    assignSeconds(mediaState.duration, status.duration);
    assignSeconds(mediaState.currentTime, status.currentTime);
    assignIfSet(mediaState.title, status.title);
    mediaState.imageUrl = status.images.empty() ? std::string() : status.images.front();
    // Written out because the field is itself optional, which assignIfSet's template parameter
    // cannot match.
    if (status.contentId) {
        mediaState.contentUrl = *status.contentId;
    }
    mediaState.lastPositionUpdateTimestamp = Seconds(now);
}

}  // namespace welmo
