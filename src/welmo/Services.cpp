#include "welmo/Services.h"

#include "welmo/Identity.h"

namespace welmo {

Services::Services()
    : _appLock(identity::PACKAGE),
      resourceProvider(identity::PACKAGE),
      settingsEventObserver(),
      settings(resourceProvider, settingsEventObserver),
      castEventObserver(),
      castController(settings, castEventObserver),
      mediaServer(),
      mediaProcessingService(settings.temporaryStoragePath()),
      osMediaOverlay(settings, castController) {
    settingsEventObserver.registerListener(
        &osMediaOverlay, [this](const SettingsState& event) { osMediaOverlay.onSettingsEvent(event); });
    castEventObserver.registerListener(&osMediaOverlay,
                                       [this](const CastState& event) { osMediaOverlay.onCastEvent(event); });
}

// The overlay is the first to go, while the controller's device thread may still report statuses
// (the receiver answers the quit sent at exit): none may reach it from here on.
Services::~Services() {
    castEventObserver.unregisterListener(&osMediaOverlay);
    settingsEventObserver.unregisterListener(&osMediaOverlay);
}

}  // namespace welmo
