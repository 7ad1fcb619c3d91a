/*
 * Ties the MPRIS parts together: the adapter answers from the cast controller, the service puts
 * those answers on the bus, and the listener passes on settings and cast events. The service and
 * listener are built on references to the earlier members, so their order matters.
 */
#include "welmo/interface/overlay/mpris/MediaOverlayMpris.h"

#include <stdexcept>

#include "welmo/settings/Settings.h"

namespace welmo {

MediaOverlayMpris::MediaOverlayMpris(Settings& settings, CastController& castController)
    : MediaOverlayBase(settings, castController),
      _adapter(settings, castController),
      _service(settings.appName(), _adapter),
      _eventListener(_service, _adapter) {
    try {
        _service.publish();
    } catch (const std::runtime_error& e) {
        _publishError = e.what();
    }
}

MediaOverlayMpris::~MediaOverlayMpris() = default;

void MediaOverlayMpris::run() {
    if (_publishError) {
        log()->warn("Media controls are unavailable: {}", *_publishError);
        return;
    }
    _service.run();
}

void MediaOverlayMpris::onSettingsEvent(const SettingsState& event) { _eventListener.onSettingsEvent(event); }

void MediaOverlayMpris::onCastEvent(const CastState& event) { _eventListener.onCastEvent(event); }

// The adapter gets the queue first, so the announcement that follows already finds it.
void MediaOverlayMpris::setQueue(QueueNavigation* queue) {
    _adapter.setQueue(queue);
    onQueueChanged();
}

void MediaOverlayMpris::onQueueChanged() { _eventListener.onCastEvent(CastState()); }

}  // namespace welmo
