#pragma once

#include <cstdint>

#include "welmo/utils/chrono/TimeUnit.h"

namespace welmo {

// MPRIS counts time in microseconds.
inline std::int64_t castTimeToMprisTime(const TimeUnit& value) { return Microseconds(value).value(); }
inline TimeUnit mprisTimeToCastTime(std::int64_t microseconds) { return Seconds(Microseconds(microseconds)); }

}  // namespace welmo
