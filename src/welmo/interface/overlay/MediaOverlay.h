#pragma once

// The overlay of the system the program is built for.
#if defined(_WIN32)
#include "welmo/interface/overlay/winrt/MediaOverlayWinrt.h"
namespace welmo {
using MediaOverlay = MediaOverlayWinrt;
}
#elif defined(__unix__) || defined(__APPLE__)
#include "welmo/interface/overlay/mpris/MediaOverlayMpris.h"
namespace welmo {
using MediaOverlay = MediaOverlayMpris;
}
#else
#include "welmo/interface/overlay/MediaOverlayBase.h"
namespace welmo {
using MediaOverlay = MediaOverlayBase;
}
#endif
