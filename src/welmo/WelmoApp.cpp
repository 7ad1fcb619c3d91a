/*
 * Assembles the desktop process and takes it apart again. The constructor ties the media overlay
 * to the settings, cast and queue registries; run then sets up logging and signals, starts the
 * media server and the overlay's thread, and stays in the Qt event loop. A signal passes from the
 * handler through a pipe to a notifier on the main thread, which asks the Qt application to exit,
 * so it ends through the same cleanup as a closed window. The pipe's descriptors are global
 * because a signal handler gets no object.
 */
#include "welmo/WelmoApp.h"

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <sys/prctl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QtGlobal>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "welmo/Identity.h"
#include "welmo/Services.h"
#include "welmo/interface/overlay/MediaOverlay.h"
#include "welmo/interface/qt5/WelmoQtApp.h"
#include "welmo/utils/Logging.h"

namespace welmo {
namespace {

// Self-pipe: the signal handler only writes the signal number; the main thread reads it from the
// event loop and does the real work outside the asynchronous signal context.
std::array<int, 2> g_signalPipe{-1, -1};

// A signal may land between a failing call and the code that reads errno, so the value is put back
// after the write. The pipe does not block: when it is full the byte is dropped, and those already
// in it still wake the notifier.
extern "C" void writeSignalToPipe(int signum) {
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signum);
    [[maybe_unused]] ssize_t ignored = ::write(g_signalPipe[1], &byte, 1);
    errno = savedErrno;
}

std::string signalName(int signum) {
    switch (signum) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        default: return "signal " + std::to_string(signum);
    }
}

std::string platformDescription() {
    utsname info{};
    if (::uname(&info) != 0) {
        return "unknown";
    }
    // Gives for example "Linux-6.1.0-x86_64-with-glibc2.36 (#1 SMP)".
    return std::string(info.sysname) + "-" + info.release + "-" + info.machine + "-with-glibc" +
           ::gnu_get_libc_version() + " (" + info.version + ")";
}

std::string toolchainDescription() {
    std::string compiler;
#if defined(__clang__)
    compiler = "Clang " __clang_version__;
#elif defined(__GNUC__)
    compiler = "GCC " __VERSION__;
#else
    compiler = "an unknown compiler";
#endif
    // QT_VERSION_STR is fixed at build time while qVersion() asks the loaded library, so the two
    // can differ.
    return "Built with " + compiler + ", C++ " + std::to_string(__cplusplus) + ", Qt " QT_VERSION_STR +
           " (running Qt " + qVersion() + ")";
}

}  // namespace

WelmoApp::WelmoApp(bool debug, int& argc, char** argv)
    : _debug(debug),
      _services(std::make_unique<Services>()),
      _osMediaOverlay(std::make_unique<MediaOverlay>(_services->settings, _services->castController)),
      _desktopApp(std::make_unique<WelmoQtApp>(*_services, argc, argv)) {
    // The raw pointer is both the registration key and what the callbacks use, so the destructor
    // must unregister it while the overlay still exists.
    MediaOverlayBase* overlay = _osMediaOverlay.get();
    _services->settingsEventObserver.registerListener(
        overlay, [overlay](const SettingsState& event) { overlay->onSettingsEvent(event); });
    _services->castEventObserver.registerListener(
        overlay, [overlay](const CastState& event) { overlay->onCastEvent(event); });
    // The media controls' next and previous move in the window's queue.
    MediaControlService& window = _desktopApp->uiServices().mediaControlService;
    // The queue belongs to the desktop application, which is destroyed before the overlay (members
    // go in reverse order). The destructor therefore sets this pointer back to null.
    overlay->setQueue(&window.queue());
    window.queueObserver().registerListener(overlay, [overlay](const MediaQueue&) { overlay->onQueueChanged(); });
}

// The overlay leaves the registries first: the controller's device thread may still report
// statuses (the receiver answers the quit sent at exit), and none may reach it from here on.
WelmoApp::~WelmoApp() {
    _desktopApp->uiServices().mediaControlService.queueObserver().unregisterListener(_osMediaOverlay.get());
    _osMediaOverlay->setQueue(nullptr);
    _services->castEventObserver.unregisterListener(_osMediaOverlay.get());
    _services->settingsEventObserver.unregisterListener(_osMediaOverlay.get());
    // Set once the pipe exists. The default actions come back before the pipe closes, or a late
    // signal would write to a closed or reused descriptor.
    if (_signalNotifier) {
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
        _signalNotifier.reset();
        ::close(g_signalPipe[0]);
        ::close(g_signalPipe[1]);
        g_signalPipe = {-1, -1};
    }
}

int WelmoApp::run() {
    ::prctl(PR_SET_NAME, identity::APP_NAME, 0, 0, 0);
    // These two calls stand before the try: what they throw goes to the caller without _onExit, as
    // neither the server nor the overlay thread runs yet.
    _initLogger();
    _installSignalHandlers();
    int result = 1;
    try {
        _logStartup();
        _services->mediaServer.mediaContent().setThumbnailFile(_services->settings.appIconPath());
        _services->mediaServer.start();
        _runAsThread([this] { _osMediaOverlay->run(); });
        result = _desktopApp->run();
    } catch (const std::exception& e) {
        log()->error("{} ({})", e.what(), unqualifiedTypeName(typeid(e).name()));
        result = 1;
    } catch (...) {
        log()->error("Unknown error");
        result = 1;
    }
    // Reached after an error too, since destroying a thread that is still joinable would terminate
    // the process.
    _onExit();
    return result;
}

void WelmoApp::_initLogger() {
    logging::setThreadName("main");
    logging::configure(_services->settings.logFilePath(), _debug);
}

void WelmoApp::_installSignalHandlers() {
    // Non-blocking reads let the notifier's loop empty the pipe and return to the event loop
    // instead of waiting for another byte.
    if (::pipe2(g_signalPipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "Cannot create the signal pipe");
    }
    _signalNotifier = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(_signalNotifier.get(), &QSocketNotifier::activated, [this] {
        unsigned char byte = 0;
        while (::read(g_signalPipe[0], &byte, 1) == 1) {
            _onSignal(byte);
        }
    });
    struct sigaction action {};
    action.sa_handler = writeSignalToPipe;
    sigemptyset(&action.sa_mask);
    // Lets interrupted system calls that support it resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (const int signum : {SIGTERM, SIGINT}) {
        ::sigaction(signum, &action, nullptr);
    }
}

void WelmoApp::_onSignal(int signum) {
    log()->info("Caught signal: {}", signalName(signum));
    _desktopApp->exit(1);
}

void WelmoApp::_logStartup() {
    const Settings& settings = _services->settings;
    log()->info("Platform: {}", platformDescription());
    log()->info("{}", toolchainDescription());
    log()->info("Application: {} ({})", settings.appName(), settings.appVersion());
    log()->info("Persistent storage path: '{}'", settings.persistentStoragePath().string());
    log()->info("Temporary storage path: '{}'", settings.temporaryStoragePath().string());
}

void WelmoApp::_runAsThread(std::function<void()> callback) {
    _overlayThread = std::thread([callback = std::move(callback)] {
        logging::setThreadName("overlay");
        callback();
    });
}

void WelmoApp::_onExit() {
    _services->castController.quit();
    _services->mediaServer.stop();
    // Not joinable when an error came before the thread was started. Otherwise stop comes before
    // join, which would wait for an overlay nobody told to end.
    if (_overlayThread.joinable()) {
        _osMediaOverlay->stop();
        _overlayThread.join();
    }
}

}  // namespace welmo
