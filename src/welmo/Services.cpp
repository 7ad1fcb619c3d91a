/*
 * Builds the registry: settings get the resource provider and their observer, casting gets the
 * settings, and processing gets the temporary folder.
 */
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
      mediaProcessingService(settings.temporaryStoragePath()) {}

}  // namespace welmo
