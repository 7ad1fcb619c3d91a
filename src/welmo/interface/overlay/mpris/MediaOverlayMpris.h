#pragma once

#include <memory>
#include <optional>
#include <string>

#include "welmo/interface/overlay/MediaOverlayBase.h"
#include "welmo/interface/overlay/mpris/MprisCastController.h"
#include "welmo/interface/overlay/mpris/MprisEventListener.h"
#include "welmo/interface/overlay/mpris/MprisService.h"

namespace welmo {

// The receiver's playback as an MPRIS media player on the session bus. Published when built;
// `run` serves D-Bus requests for the life of the process. Without a session bus the overlay does
// nothing and says so once `run` is called (logging is not set up while it is built).
class MediaOverlayMpris : public MediaOverlayBase {
public:
    MediaOverlayMpris(Settings& settings, CastController& castController);
    ~MediaOverlayMpris() override;

    void run() override;
    void onSettingsEvent(const SettingsState& event) override;
    void onCastEvent(const CastState& event) override;
    void setQueue(QueueNavigation* queue) override;
    void onQueueChanged() override;

    bool isPublished() const { return _service.isPublished(); }
    void stop() override { _service.stop(); }

private:
    MprisCastController _adapter;
    MprisService _service;
    MprisEventListener _eventListener;
    std::optional<std::string> _publishError;
};

}  // namespace welmo
