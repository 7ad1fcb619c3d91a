/*
 * Turns each cast or settings event into change notifications for the player interface. Just the
 * property names are passed on; the service queues them, and the values are read through its
 * getters when the signal is emitted on the loop thread.
 */
#include "welmo/interface/overlay/mpris/MprisEventListener.h"

namespace welmo {

void MprisEventListener::emitVolumeChanged() {
    _service.notifyPropertiesChanged(MprisService::PLAYER_INTERFACE, {"Volume"});
}

void MprisEventListener::emitPlaybackChanged() {
    _service.notifyPropertiesChanged(MprisService::PLAYER_INTERFACE, {"PlaybackStatus"});
}

void MprisEventListener::emitTitleChanged() {
    _service.notifyPropertiesChanged(MprisService::PLAYER_INTERFACE, {"Metadata"});
}

void MprisEventListener::emitOptionsChanged() {
    _service.notifyPropertiesChanged(MprisService::PLAYER_INTERFACE,
                                     {"CanGoNext", "CanGoPrevious", "CanPlay", "CanPause", "CanSeek", "CanControl",
                                      "LoopStatus", "Shuffle"});
}

void MprisEventListener::emitPlayPauseChanged() {
    _service.notifyPropertiesChanged(MprisService::PLAYER_INTERFACE, {"PlaybackStatus", "CanPause", "CanPlay"});
}

// Nothing is compared with the previous state, so PlaybackStatus, CanPlay and CanPause are each
// announced twice per reload.
void MprisEventListener::_reload() {
    emitVolumeChanged();
    emitPlaybackChanged();
    emitTitleChanged();
    emitOptionsChanged();
    emitPlayPauseChanged();
}

}  // namespace welmo
