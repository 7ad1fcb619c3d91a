// The longest time the window does not answer (its interface thread busy elsewhere) from
// "<< Stream >>" to the window back at rest, for both flows: the whole copy first, and "Play while
// converting". The real window and services, offscreen, against the fake receiver on loopback,
// with a 1080p HEVC clip that is converted; each step's longest stall is printed.
//
//   build/default/bench/qt_window_stall_bench [seconds of film, default 20]
// On a display the players of the preview are what they are on a desktop (offscreen they cost less):
//   QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x1024x24" build/default/bench/qt_window_stall_bench
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QTimer>

#include "support/Files.h"
#include "support/MediaFixtures.h"
#include "support/fakecast/FakeCastReceiver.h"
#include "support/fakecast/FakeMdnsResponder.h"
#include "support/qt/DialogDriver.h"
#include "support/qt/StallMeter.h"
#include "welmo/Services.h"
#include "welmo/interface/qt5/UiServices.h"
#include "welmo/interface/qt5/viewModel/MainWindowViewModel.h"
#include "welmo/interface/qt5/viewModel/MediaControlViewModel.h"
#include "welmo/interface/qt5/viewModel/VideoSettingsViewModel.h"
#include "welmo/media/casting/CastController.h"
#include "welmo/settings/Settings.h"

namespace {

using namespace std::chrono_literals;
using namespace welmo;

// Runs the loop until `condition` holds or `limit` passes.
bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

void idleFor(std::chrono::milliseconds time) { runUntil([] { return false; }, time); }

struct StepFigure {
    std::string name;
    long long stallMs;
};

// One stream from the press to the window at rest; false when a step did not come.
bool oneStream(const char* flow, bool playWhileConverting, const std::filesystem::path& clip,
               fakecast::FakeCastReceiver& receiver, fakecast::FakeMdnsResponder& responder) {
    Services services;
    UiServices uiServices(services);
    services.castController.setDiscoveryOptions(responder.discoveryOptions(1500ms));
    services.settings.setLastDeviceName(receiver.options().friendlyName);
    services.settings.setPlayWhileConverting(playWhileConverting);
    auto window = std::make_unique<MainWindowViewModel>(uiServices);
    const auto state = [&] { return uiServices.uiStateService.uiEvent().state; };
    const auto media = [&] { return uiServices.uiStateService.castState().mediaState; };
    auto button = [&](const char* name) { return window->view()->findChild<QPushButton*>(name); };

    bool opened = false;
    window->videoSettingsViewModel().openVideoFile(QString::fromStdString(clip.string()), [&] { opened = true; });
    if (!runUntil([&] { return opened && state() == UiState::Idle; }, 60s)) return false;

    std::vector<StepFigure> figures;
    test::StallMeter meter;
    const auto step = [&](std::string name, const std::function<void()>& act, const std::function<bool()>& until,
                          std::chrono::milliseconds limit) {
        meter.reset();
        if (act) act();
        const bool ok = runUntil(until, limit);
        figures.push_back({name, meter.longest().count()});
        if (!ok && act) std::fprintf(stderr, "%s: '%s' did not come\n", flow, name.c_str());
        return ok;
    };
    auto processing = test::respondToDialog(test::DialogResponse::button(QMessageBox::Ok), "Media Processing", 60s);
    auto streaming = test::respondToDialog(test::DialogResponse::button(QMessageBox::Ok), "Streaming", 600s);
    const auto start = std::chrono::steady_clock::now();
    bool ok = step("Stream until the TV plays", [&] { button("buttonStream")->click(); },
                   [&] { return state() == UiState::Streaming && media().playerState == CastPlayerState::Playing; },
                   600s);
    const auto hold = [&](std::string name, std::chrono::milliseconds time) {
        step(std::move(name), nullptr, [] { return false; }, time);
        return true;
    };
    ok = ok && hold("playing 3 s", 3s);
    ok = ok && step("pause", [&] { button("buttonPlayPause")->click(); },
                    [&] { return media().playerState == CastPlayerState::Paused; }, 10s);
    ok = ok && hold("paused 2 s", 2s);
    ok = ok && step("play", [&] { button("buttonPlayPause")->click(); },
                    [&] { return media().playerState == CastPlayerState::Playing; }, 10s);
    ok = ok && hold("playing 2 s", 2s);
    ok = ok && step("Disconnect until Idle", [&] { button("buttonDisconnect")->click(); },
                    [&] { return state() == UiState::Idle; }, 30s);
    ok = ok && hold("at rest 1 s", 1s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    long long longest = 0;
    std::printf("%s (%.1f s from Stream to rest):\n", flow, seconds);
    for (const auto& figure : figures) {
        std::printf("  %-28s longest stall %6lld ms\n", figure.name.c_str(), figure.stallMs);
        longest = std::max(longest, figure.stallMs);
    }
    std::printf("  %-28s longest stall %6lld ms\n", "Stream to Idle", longest);
    std::fflush(stdout);
    services.castController.disconnect();
    window.reset();
    uiServices.backgroundRunner.waitForDone();
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    const double filmSeconds = argc > 1 ? std::atof(argv[1]) : 20.0;
    QApplication app(argc, argv);
    // A home and temporary folder of the run's own.
    test::TempDir root;
    std::filesystem::create_directories(root.path() / "home");
    std::filesystem::create_directories(root.path() / "tmp");
    test::ClipSpec recipe;
    recipe.container = "mkv";
    recipe.vcodec = "libx265";
    recipe.width = 1920;
    recipe.height = 1080;
    recipe.fps = 24;
    recipe.duration = filmSeconds;
    recipe.extraArgs = {"-preset", "ultrafast", "-x265-params", "log-level=error:keyint=48"};
    const auto clip = test::makeClip(recipe);
    if (clip.empty()) {
        std::fprintf(stderr, "no clip\n");
        return 2;
    }
    ::setenv("HOME", (root.path() / "home").c_str(), 1);
    ::setenv("TMPDIR", (root.path() / "tmp").c_str(), 1);

    fakecast::FakeCastReceiver::Options options;
    options.fetchMedia = false;  // the media server listens on the LAN address: keep traffic on loopback
    fakecast::FakeCastReceiver receiver(options);
    fakecast::FakeMdnsResponder responder(fakecast::FakeMdnsResponder::Options{});
    responder.addDevice(fakecast::announcementOf(receiver));

    const bool whole = oneStream("Whole copy first", false, clip, receiver, responder);
    const bool converting = oneStream("Play while converting", true, clip, receiver, responder);
    return whole && converting ? 0 : 1;
}
