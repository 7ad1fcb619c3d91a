/*
 * Wires up the interface's services and keeps the sleep inhibitor subscribed to cast events for as
 * long as the registry lives.
 */
#include "welmo/interface/qt5/UiServices.h"

#include "welmo/Identity.h"
#include "welmo/Services.h"

namespace welmo {

UiServices::UiServices(Services& services)
    : services(services),
      backgroundRunner(interfaceScheduler),
      uiStateService(interfaceScheduler, uiEventObserver, services.castEventObserver),
      mediaControlService(services, interfaceScheduler, backgroundRunner, uiStateService),
      sleepInhibitor(identity::APP_NAME) {
    // Done in the body, once the members are built. The inhibitor's address is the key the
    // destructor uses to unregister.
    services.castEventObserver.registerListener(&sleepInhibitor,
                                                [this](const CastState& state) { sleepInhibitor.onCastEvent(state); });
}

// Before it goes: the controller's threads may still report a state.
UiServices::~UiServices() { services.castEventObserver.unregisterListener(&sleepInhibitor); }

}  // namespace welmo
