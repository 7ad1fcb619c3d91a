/*
 * Hands the interface services references to the ones they work with, following the declaration
 * order so those exist first.
 */
#include "welmo/interface/qt5/UiServices.h"

#include "welmo/Services.h"

namespace welmo {

UiServices::UiServices(Services& services)
    : services(services),
      backgroundRunner(interfaceScheduler),
      uiStateService(interfaceScheduler, uiEventObserver, services.castEventObserver),
      mediaControlService(services, interfaceScheduler, backgroundRunner, uiStateService) {}

}  // namespace welmo
