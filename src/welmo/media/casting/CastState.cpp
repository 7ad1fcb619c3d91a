#include "welmo/media/casting/CastState.h"

#include <array>
#include <chrono>
#include <utility>

namespace welmo {

namespace {

constexpr std::array<std::pair<CastConnectionState, std::string_view>, 6> CONNECTION_VALUES{{
    {CastConnectionState::Connecting, cast::CONNECTION_CONNECTING},
    {CastConnectionState::Connected, cast::CONNECTION_CONNECTED},
    {CastConnectionState::Disconnected, cast::CONNECTION_DISCONNECTED},
    {CastConnectionState::Failed, cast::CONNECTION_FAILED},
    {CastConnectionState::FailedResolve, cast::CONNECTION_FAILED_RESOLVE},
    {CastConnectionState::Lost, cast::CONNECTION_LOST},
}};

constexpr std::array<std::pair<CastPlayerState, std::string_view>, 5> PLAYER_VALUES{{
    {CastPlayerState::Playing, "PLAYING"},
    {CastPlayerState::Buffering, "BUFFERING"},
    {CastPlayerState::Paused, "PAUSED"},
    {CastPlayerState::Idle, "IDLE"},
    {CastPlayerState::Unknown, cast::PLAYER_STATE_UNKNOWN},
}};

template <typename E, std::size_t N>
std::string_view valueOf(const std::array<std::pair<E, std::string_view>, N>& table, E member) {
    for (const auto& [m, text] : table) {
        if (m == member) {
            return text;
        }
    }
    return {};
}

template <typename E, std::size_t N>
std::optional<E> memberOf(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view text) {
    for (const auto& [m, value] : table) {
        if (value == text) {
            return m;
        }
    }
    return std::nullopt;
}

template <typename T>
void assignIfSet(T& field, const std::optional<T>& item) {
    if (item) {
        field = *item;
    }
}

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

std::string_view toString(CastConnectionState state) { return valueOf(CONNECTION_VALUES, state); }
std::string_view toString(CastPlayerState state) { return valueOf(PLAYER_VALUES, state); }

std::optional<CastConnectionState> castConnectionStateFromString(std::string_view text) {
    return memberOf(CONNECTION_VALUES, text);
}
std::optional<CastPlayerState> castPlayerStateFromString(std::string_view text) {
    return memberOf(PLAYER_VALUES, text);
}

TimeUnit wallClockSeconds() {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return Seconds(std::chrono::floor<std::chrono::seconds>(sinceEpoch).count());
}

TimeUnit CastMediaState::adjustedPosition() const { return adjustedPositionAt(wallClockSeconds()); }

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
bool CastMediaState::isStopped() const { return !isPlaying() && !isPaused(); }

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
    // A text outside the members leaves the connection as it was.
    if (auto member = castConnectionStateFromString(status.status)) {
        connection = *member;
    }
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
    assignIfSet(mediaState.volumeMuted, status.volumeMuted);
    assignIfSet(mediaState.volumeLevel, status.volumeLevel);
    if (status.playerState) {
        if (auto member = castPlayerStateFromString(*status.playerState)) {
            mediaState.playerState = *member;
        }
    }
    assignSeconds(mediaState.duration, status.duration);
    assignSeconds(mediaState.currentTime, status.currentTime);
    assignIfSet(mediaState.title, status.title);
    mediaState.imageUrl = status.images.empty() ? std::string() : status.images.front();
    if (status.contentId) {
        mediaState.contentUrl = *status.contentId;
    }
    mediaState.lastPositionUpdateTimestamp = Seconds(now);
}

}  // namespace welmo
