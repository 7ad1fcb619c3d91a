#include "welmo/Services.h"

#include "welmo/Identity.h"

namespace welmo {

Services::Services()
    : _appLock(identity::PACKAGE),
      resourceProvider(identity::PACKAGE),
      settingsEventObserver(),
      settings(resourceProvider, settingsEventObserver),
      mediaProcessingService(settings.temporaryStoragePath()),
      mediaServer() {}

}  // namespace welmo
