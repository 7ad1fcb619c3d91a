#pragma once

#include "welmo/interface/overlay/inhibit/SleepInhibitor.h"
#include "welmo/interface/qt5/service/BackgroundRunner.h"
#include "welmo/interface/qt5/service/InterfaceScheduler.h"
#include "welmo/interface/qt5/service/MediaControlService.h"
#include "welmo/interface/qt5/service/UiEvent.h"
#include "welmo/interface/qt5/service/UiStateService.h"

namespace welmo {

struct Services;

// The registry every view model receives: the application services and those of the interface.
// Built once by WelmoQtApp, on the interface thread after the Qt application object exists, and
// never changed afterwards, so threads may read it without a lock. Members are built in
// declaration order.
struct UiServices {
    explicit UiServices(Services& services);
    ~UiServices();

    UiServices(const UiServices&) = delete;
    UiServices& operator=(const UiServices&) = delete;

    Services& services;
    InterfaceScheduler interfaceScheduler;
    BackgroundRunner backgroundRunner;
    UiEventObserver uiEventObserver;
    UiStateService uiStateService;
    MediaControlService mediaControlService;
    // Keeps the computer awake while a stream plays, following the cast state.
    SleepInhibitor sleepInhibitor;
};

}  // namespace welmo
