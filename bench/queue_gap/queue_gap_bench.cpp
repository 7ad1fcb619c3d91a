// The gap between one entry's end (the receiver reports FINISHED) and the next entry playing
// (the receiver reports PLAYING with it), in the real window and services, offscreen, against
// the fake receiver on loopback, which fetches what it loads. The first entry plays for a while
// before it ends, as a film does, so the next one is made ready meanwhile.
//
//   build/default/bench/queue_gap_bench FIRST NEXT [seconds the first plays, default 30] [rounds, default 3]
// Prints "gap_ms N" per round and "gap_max_ms N".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QPushButton>

#include "support/fakecast/FakeCastReceiver.h"
#include "support/fakecast/FakeMdnsResponder.h"
#include "support/qt/DialogDriver.h"
#include "welmo/Services.h"
#include "welmo/interface/qt5/UiServices.h"
#include "welmo/interface/qt5/viewModel/MainWindowViewModel.h"
#include "welmo/interface/qt5/viewModel/VideoSettingsViewModel.h"
#include "welmo/media/casting/CastController.h"
#include "welmo/settings/Settings.h"
#include "welmo/utils/Logging.h"

namespace {

using namespace std::chrono_literals;
using namespace welmo;
using Clock = std::chrono::steady_clock;

bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > end) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 2);
    }
    return true;
}

template <typename T>
T* child(QObject* view, const char* name) {
    return view->findChild<T*>(QString::fromLatin1(name));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FIRST NEXT [seconds the first plays] [rounds]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path first = std::filesystem::absolute(argv[1]);
    const std::filesystem::path next = std::filesystem::absolute(argv[2]);
    const auto plays = std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 30);
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);

    fakecast::FakeCastReceiver::Options options;
    options.playsInRealTime = true;
    options.mediaDuration = 60;
    fakecast::FakeCastReceiver receiver(options);
    fakecast::FakeMdnsResponder responder{fakecast::FakeMdnsResponder::Options{}};
    responder.addDevice(fakecast::announcementOf(receiver));
    Services services;
    logging::configure(services.settings.logFilePath(), false);
    services.castController.setDiscoveryOptions(responder.discoveryOptions(1500ms));
    services.settings.setPlayWhileConverting(true);
    services.settings.setPlayNextFile(true);
    services.mediaServer.start();
    if (!services.mediaServer.waitUntilListening(5000)) return 1;
    UiServices ui(services);
    MainWindowViewModel window(ui);
    child<QComboBox>(window.view(), "comboBoxDevice")->addItem(QString::fromStdString(options.friendlyName));

    const std::string nextTitle = next.stem().string();
    long long longest = 0;
    for (int round = 0; round < rounds; ++round) {
        window.videoSettingsViewModel().openVideoFiles(
            {QString::fromStdString(first.string()), QString::fromStdString(next.string())});
        if (!runUntil([&] { return ui.uiStateService.uiEvent().state == UiState::Idle &&
                                   ui.mediaControlService.videoFilePath() == first; }, 60s)) {
            std::fprintf(stderr, "the queue did not open\n");
            return 1;
        }
        auto processing = test::respondToDialog(test::DialogResponse::button(QMessageBox::Ok), "Media Processing", 120s);
        child<QPushButton>(window.view(), "buttonStream")->click();
        if (!runUntil([&] { return receiver.player().playerState == "PLAYING"; }, 300s)) {
            std::fprintf(stderr, "the first entry did not play\n");
            return 1;
        }
        runUntil([] { return false; }, plays);
        const auto finished = Clock::now();
        receiver.setPlayerState("IDLE");
        if (!runUntil([&] {
                const auto player = receiver.player();
                return player.playerState == "PLAYING" && player.loadRequest["media"]["metadata"]["title"] == nextTitle;
            }, 300s)) {
            std::fprintf(stderr, "the next entry did not play\n");
            return 1;
        }
        const long long gap = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - finished).count();
        longest = std::max(longest, gap);
        std::printf("gap_ms %lld\n", gap);
        std::fflush(stdout);
        services.castController.disconnect();
        runUntil([&] { return ui.uiStateService.uiEvent().state == UiState::Idle; }, 30s);
    }
    std::printf("gap_max_ms %lld\n", longest);
    window.view()->close();
    return 0;
}
