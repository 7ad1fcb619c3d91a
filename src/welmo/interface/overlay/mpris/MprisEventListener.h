#pragma once

#include "welmo/interface/overlay/mpris/MprisCastController.h"
#include "welmo/interface/overlay/mpris/MprisService.h"
#include "welmo/media/casting/CastState.h"
#include "welmo/settings/SettingsState.h"

namespace welmo {

// Tells MPRIS clients that the player's properties changed, after every cast or settings event.
class MprisEventListener {
public:
    MprisEventListener(MprisService& service, MprisCastController& adapter) : _service(service), _adapter(adapter) {}

    void onCastEvent(const CastState&) { _reload(); }
    void onSettingsEvent(const SettingsState&) {
        _adapter.onSettingsChanged();
        _reload();
    }

    // The five notifications, in this order.
    void emitVolumeChanged();
    void emitPlaybackChanged();
    void emitTitleChanged();
    void emitOptionsChanged();
    void emitPlayPauseChanged();

private:
    void _reload();

    MprisService& _service;
    MprisCastController& _adapter;
};

}  // namespace welmo
