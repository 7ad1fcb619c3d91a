#pragma once

#include "welmo/media/casting/CastState.h"
#include "welmo/media/casting/PlaybackCommands.h"
#include "welmo/settings/SettingsState.h"
#include "welmo/utils/Loggable.h"

namespace welmo {

class CastController;
class Settings;

// Binds the operating system's media controls to the cast controller. The base does nothing, so it
// also serves systems that have no such controls.
class MediaOverlayBase : public Loggable {
public:
    MediaOverlayBase(Settings& settings, CastController& castController)
        : _settings(settings), _castController(castController) {}
    ~MediaOverlayBase() override = default;

    MediaOverlayBase(const MediaOverlayBase&) = delete;
    MediaOverlayBase& operator=(const MediaOverlayBase&) = delete;

    // The overlay's loop or start-up work, on a thread of its own; it may block for the process's life.
    virtual void run() {}
    // Ends a `run` that is still going, so the thread that runs it can be joined at exit.
    virtual void stop() {}
    // Called on the thread that changed the settings.
    virtual void onSettingsEvent(const SettingsState&) {}
    // Called on the Cast client's threads with the controller's live state.
    virtual void onCastEvent(const CastState&) {}
    // The queue that the controls' next and previous move in (none: they do nothing). Not owned;
    // it outlives the overlay or is set back to none first.
    virtual void setQueue(QueueNavigation*) {}
    // The queue's entries or the one playing changed.
    virtual void onQueueChanged() {}

protected:
    Settings& _settings;
    CastController& _castController;
};

}  // namespace welmo
