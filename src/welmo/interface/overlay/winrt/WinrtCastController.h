#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "welmo/interface/overlay/winrt/TransportControls.h"
#include "welmo/media/casting/CastState.h"
#include "welmo/media/casting/PlaybackCommands.h"
#include "welmo/utils/Loggable.h"

namespace welmo {

class CastController;
class Settings;

// Shows the receiver's playback in the system media transport controls and turns their buttons and
// timeline drags into the playback commands.
class WinrtCastController : public Loggable {
public:
    WinrtCastController(Settings& settings, CastController& castController, std::unique_ptr<ITransportControls> controls);

    // Brings buttons, display, timeline and status up to date with the cast state. Refreshes from
    // several threads are serialised.
    void reload();

    static MediaPlaybackStatus toPlaybackStatus(CastPlayerState state);
    // (title, subtitle) as the controls show them.
    std::pair<std::string, std::string> titleAndSubtitle(const CastState& state) const;

private:
    void _updateControls(const CastState& state);
    void _updateMetaData(const CastState& state);
    void _updateTimeline(const CastState& state);
    void _updatePlayerState(const CastState& state);
    TransportThumbnail _createThumbnailStream(const CastState& state) const;
    void _onButtonPressed(TransportButton button);
    void _onPositionChanged(TimeUnit requestedPosition);

    Settings& _settings;
    CastController& _castController;
    PlaybackCommands _playbackCommands;
    std::unique_ptr<ITransportControls> _controls;
    std::mutex _reloadMutex;
};

}  // namespace welmo
