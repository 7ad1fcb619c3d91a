#pragma once

#include "welmo/media/casting/CastController.h"
#include "welmo/media/casting/CastEventObserver.h"
#include "welmo/media/streaming/MediaServer.h"
#include "welmo/media/processing/MediaProcessingService.h"
#include "welmo/settings/Settings.h"
#include "welmo/settings/SettingsEventObserver.h"
#include "welmo/utils/ResourceProvider.h"
#include "welmo/utils/SingletonApplication.h"

namespace welmo {

// The registry of application services, built once at start-up and alive until the process ends.
// Members are built in declaration order; the single-instance lock comes first, so a second
// instance ends before any folder is made or any file read.
struct Services {
    Services();

    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

private:
    // Never read: it holds the lock for the registry's (the process's) whole life.
    SingletonApplication _appLock;

public:
    ResourceProvider resourceProvider;
    SettingsEventObserver settingsEventObserver;
    Settings settings;
    CastEventObserver castEventObserver;
    CastController castController;
    MediaServer mediaServer;
    MediaProcessingService mediaProcessingService;
};

}  // namespace welmo
