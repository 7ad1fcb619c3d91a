#include "welmo/interface/qt5/UiServices.h"

namespace welmo {

UiServices::UiServices(Services& services) : services(services), backgroundRunner(interfaceScheduler) {}

}  // namespace welmo
