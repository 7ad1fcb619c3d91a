#pragma once

#include <memory>
#include <optional>

#include "welmo/interface/qt5/UiServices.h"
#include "welmo/utils/Loggable.h"

class QApplication;

namespace welmo {

struct Services;
class MainWindowViewModel;

// The desktop interface's application object: the Qt application, the interface services and the
// main window. Built on the main thread, which thereby becomes the interface thread.
class WelmoQtApp : public Loggable {
public:
    // `argc` and `argv` are handed to QApplication and must outlive this object.
    WelmoQtApp(Services& services, int& argc, char** argv);
    ~WelmoQtApp() override;

    WelmoQtApp(const WelmoQtApp&) = delete;
    WelmoQtApp& operator=(const WelmoQtApp&) = delete;

    // Runs the event loop until it ends and returns its exit code.
    int run();

    // Closes every top-level window, then ends the event loop with `returnCode`.
    void exit(int returnCode = 0);

    UiServices& uiServices() { return *_uiServices; }

private:
    // Before the Qt application object exists.
    static void _setupQt();
    // After it exists.
    void _setupPlatform();
    void _onExit();

    // Destroyed in reverse order: the window, then the services (waiting for running workers),
    // then the Qt application.
    std::unique_ptr<QApplication> _app;
    std::unique_ptr<UiServices> _uiServices;
    std::unique_ptr<MainWindowViewModel> _mainWindowViewModel;
    // The code given to `exit`: closing the windows also asks Qt to quit with 0, which must not
    // win over it.
    std::optional<int> _exitCode;
};

}  // namespace welmo
