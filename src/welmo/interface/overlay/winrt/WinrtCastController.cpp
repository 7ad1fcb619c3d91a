/*
 * Mirrors the cast state into the system media controls and passes their input back as playback
 * commands. State flows through reload(), which takes one snapshot and pushes it to the controls
 * in four steps under a mutex. Input flows the other way: the handlers set in the constructor turn
 * presses and timeline drags into commands and do not take that mutex.
 */
#include "welmo/interface/overlay/winrt/WinrtCastController.h"

#include "welmo/media/casting/CastController.h"
#include "welmo/settings/Settings.h"

namespace welmo {

WinrtCastController::WinrtCastController(Settings& settings, CastController& castController,
                                         std::unique_ptr<ITransportControls> controls)
    : _settings(settings),
      _castController(castController),
      _playbackCommands(castController),
      _controls(std::move(controls)) {
    _controls->setEnabled(true);
    // Both handlers keep `this` and run on system threads, so this object must stay alive while
    // the controls can still call them.
    _controls->onButtonPressed([this](TransportButton button) { _onButtonPressed(button); });
    _controls->onPlaybackPositionChangeRequested([this](TimeUnit position) { _onPositionChanged(position); });
}

// Buffering shows as Changing and Idle as Stopped; Unknown leaves the switch and becomes Closed.
MediaPlaybackStatus WinrtCastController::toPlaybackStatus(CastPlayerState state) {
    switch (state) {
        case CastPlayerState::Playing: return MediaPlaybackStatus::Playing;
        case CastPlayerState::Paused: return MediaPlaybackStatus::Paused;
        case CastPlayerState::Buffering: return MediaPlaybackStatus::Changing;
        case CastPlayerState::Idle: return MediaPlaybackStatus::Stopped;
        case CastPlayerState::Unknown: break;
    }
    return MediaPlaybackStatus::Closed;
}

void WinrtCastController::reload() {
    // All four updates read this one copy, so title, buttons and timeline describe the same state.
    const CastState state = _castController.castStateSnapshot();
    std::lock_guard lock(_reloadMutex);
    _updateControls(state);
    _updateMetaData(state);
    _updateTimeline(state);
    _updatePlayerState(state);
}

void WinrtCastController::_updateControls(const CastState& state) {
    // Play and Pause are not switched against each other; all three buttons depend solely on
    // whether the media is stopped.
    const bool enable = !state.mediaState.isStopped();
    _controls->setPlayEnabled(enable);
    _controls->setPauseEnabled(enable);
    _controls->setStopEnabled(enable);
}

// With app name "App", device "TV" and title "Song" the result is ("Song", "App (TV)"). Without a
// title the device line moves up: ("App (TV)", "").
std::pair<std::string, std::string> WinrtCastController::titleAndSubtitle(const CastState& state) const {
    std::string deviceLine = _settings.appName();
    if (state.deviceName) {
        deviceLine += " (" + *state.deviceName + ")";
    }
    if (!state.mediaState.title.empty()) {
        return {state.mediaState.title, deviceLine};
    }
    return {deviceLine, ""};
}

TransportThumbnail WinrtCastController::_createThumbnailStream(const CastState& state) const {
    // The media image wins over the icon; with neither URL set, the local application icon is
    // used.
    const std::string& remote = !state.mediaState.imageUrl.empty() ? state.mediaState.imageUrl : state.mediaState.iconUrl;
    if (!remote.empty()) {
        return {TransportThumbnail::Source::Uri, remote};
    }
    return {TransportThumbnail::Source::File, _settings.appIconPath().string()};
}

void WinrtCastController::_updateMetaData(const CastState& state) {
    auto [title, subtitle] = titleAndSubtitle(state);
    _controls->updateDisplay({title, subtitle, _createThumbnailStream(state)});
}

void WinrtCastController::_updateTimeline(const CastState& state) {
    // Start and earliest seek time keep their zero defaults, and the duration serves as both end
    // and latest seek time, so the whole length is offered for seeking.
    TransportTimeline timeline;
    timeline.position = Milliseconds(state.mediaState.adjustedPosition());
    timeline.maxSeekTime = Milliseconds(state.mediaState.duration);
    timeline.endTime = Milliseconds(state.mediaState.duration);
    _controls->updateTimeline(timeline);
}

void WinrtCastController::_updatePlayerState(const CastState& state) {
    _controls->setPlaybackStatus(toPlaybackStatus(state.mediaState.playerState));
}

void WinrtCastController::_onButtonPressed(TransportButton button) {
    switch (button) {
        case TransportButton::Play: _playbackCommands.play(); return;
        case TransportButton::Pause: _playbackCommands.pause(); return;
        case TransportButton::Stop: _playbackCommands.stop(); return;
        // Next, Previous and the other buttons have no command here and are just logged.
        default: break;
    }
    log()->warn("Unhandled button press (button='{}')!", transportButtonName(button));
}

void WinrtCastController::_onPositionChanged(TimeUnit requestedPosition) {
    _playbackCommands.seek(requestedPosition);
}

}  // namespace welmo
