#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "welmo/utils/Loggable.h"

class QSocketNotifier;

namespace welmo {

class MediaOverlayBase;
struct Services;
class WelmoQtApp;

// The application object: builds the services, the operating system's media controls and the
// desktop interface, then `run` starts everything, runs the event loop on the main thread and
// returns the process's exit status.
class WelmoApp : public Loggable {
public:
    // Builds Services, the media overlay, then WelmoQtApp. Errors propagate to the caller; nothing is logged yet.
    // `argc` and `argv` go to Qt and must outlive this object.
    WelmoApp(bool debug, int& argc, char** argv);
    ~WelmoApp() override;

    WelmoApp(const WelmoApp&) = delete;
    WelmoApp& operator=(const WelmoApp&) = delete;

    // 0 when the main window is closed, 1 after SIGINT/SIGTERM or an error in the running phase.
    int run();

private:
    void _initLogger();
    void _installSignalHandlers();
    void _onSignal(int signum);
    void _logStartup();
    // Starts `callback` on the overlay's thread and returns at once. The thread is joined at exit
    // after the overlay was told to stop, so nothing it uses is destroyed under it.
    void _runAsThread(std::function<void()> callback);
    void _onExit();

    bool _debug;
    std::unique_ptr<Services> _services;
    // Registered on the settings and cast registries from construction until the destructor.
    std::unique_ptr<MediaOverlayBase> _osMediaOverlay;
    std::unique_ptr<WelmoQtApp> _desktopApp;
    std::unique_ptr<QSocketNotifier> _signalNotifier;
    std::thread _overlayThread;
};

}  // namespace welmo
