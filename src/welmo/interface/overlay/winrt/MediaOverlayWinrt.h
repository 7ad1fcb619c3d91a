/*
 * Refreshes the Windows media controls from the cast state: the single run and both event handlers
 * end in the same full reload, so the event arguments themselves are not read.
 */
#pragma once

#include <memory>

#include "welmo/interface/overlay/MediaOverlayBase.h"
#include "welmo/interface/overlay/winrt/WinrtCastController.h"

namespace welmo {

// The overlay for Windows' system media transport controls.
class MediaOverlayWinrt : public MediaOverlayBase {
public:
#if defined(_WIN32)
    MediaOverlayWinrt(Settings& settings, CastController& castController)
        : MediaOverlayWinrt(settings, castController, createSystemTransportControls()) {}
#endif
    // Accepts any implementation of the controls, so this class can also be built without Windows;
    // ownership passes to the controller.
    MediaOverlayWinrt(Settings& settings, CastController& castController, std::unique_ptr<ITransportControls> controls)
        : MediaOverlayBase(settings, castController), _controller(settings, castController, std::move(controls)) {}

    // One refresh; the overlay thread then ends.
    void run() override { _controller.reload(); }
    void onSettingsEvent(const SettingsState&) override { _controller.reload(); }
    void onCastEvent(const CastState&) override { _controller.reload(); }

private:
    WinrtCastController _controller;
};

}  // namespace welmo
