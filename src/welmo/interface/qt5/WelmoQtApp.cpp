/*
 * Starts, runs and ends the desktop interface. The constructor prepares the environment, then
 * builds the Qt application, the interface services and the main window's view model in that
 * order. When the event loop ends, the Closing event goes out first, so work that listens for it
 * can stop, and the destructor then waits for the pool without a time limit.
 */
#include "welmo/interface/qt5/WelmoQtApp.h"

#include <QApplication>
#include <QIcon>
#include <QtGlobal>

#include "welmo/Services.h"
#include "welmo/interface/qt5/viewModel/MainWindowViewModel.h"

namespace welmo {

WelmoQtApp::WelmoQtApp(Services& services, int& argc, char** argv) {
    _setupQt();
    _app = std::make_unique<QApplication>(argc, argv);
    _uiServices = std::make_unique<UiServices>(services);
    QApplication::setWindowIcon(QIcon(QString::fromStdString(services.settings.appIconPath().string())));
    _setupPlatform();

    _mainWindowViewModel = std::make_unique<MainWindowViewModel>(*_uiServices);

    QObject::connect(_app.get(), &QCoreApplication::aboutToQuit, _app.get(), [this] { _onExit(); });
}

WelmoQtApp::~WelmoQtApp() {
    // Tasks still running on the pool (a transcode that the Closing event cancelled, a device
    // search) call back into the interface services: they end before those services go.
    if (_uiServices) {
        _uiServices->backgroundRunner.waitForDone();
    }
}

void WelmoQtApp::_setupQt() {
#ifdef Q_OS_WIN
    // Qt Multimedia reads this when it picks its backend, so it is set before the application is
    // built.
    qputenv("QT_MULTIMEDIA_PREFERRED_PLUGINS", "windowsmediafoundation");
#endif
}

void WelmoQtApp::_setupPlatform() {
#ifdef Q_OS_LINUX
    QGuiApplication::setDesktopFileName(QString::fromStdString(_uiServices->services.settings.desktopFileName()));
#endif
}

int WelmoQtApp::run() {
    log()->info("Qt version: {}", QT_VERSION_STR);
    const int loopCode = QApplication::exec();
    // After exit(3) this gives 3 even if the closing windows ended the loop with 0.
    return _exitCode.value_or(loopCode);
}

void WelmoQtApp::exit(int returnCode) {
    _exitCode = returnCode;
    QApplication::closeAllWindows();
    QApplication::exit(returnCode);
}

void WelmoQtApp::_onExit() {
    log()->info("Interface exit.");
    UiEvent closing;
    closing.state = UiState::Closing;
    closing.progress.complete = false;
    _uiServices->uiEventObserver.notify(closing);
}

}  // namespace welmo
