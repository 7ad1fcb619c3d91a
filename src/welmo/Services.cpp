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
      sleepInhibitor(identity::APP_NAME),
      mediaServer(),
      mediaProcessingService(settings.temporaryStoragePath()) {
    castEventObserver.registerListener(&sleepInhibitor,
                                       [this](const CastState& state) { sleepInhibitor.onCastEvent(state); });
}

// Before the controller goes: its threads may still report a state.
Services::~Services() { castEventObserver.unregisterListener(&sleepInhibitor); }

}  // namespace welmo
