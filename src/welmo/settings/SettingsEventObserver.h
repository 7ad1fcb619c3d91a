#pragma once

#include "welmo/settings/SettingsState.h"
#include "welmo/utils/EventObserver.h"

namespace welmo {

// Announces every change of the settings record; listeners get the settings' live record.
using SettingsEventObserver = EventObserver<SettingsState>;

}  // namespace welmo
