#pragma once

#include "welmo/media/casting/CastState.h"
#include "welmo/utils/EventObserver.h"

namespace welmo {

// Announces every change of the cast controller's live state.
using CastEventObserver = EventObserver<CastState>;

}  // namespace welmo
