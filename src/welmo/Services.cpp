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

}  // namespace welmo
