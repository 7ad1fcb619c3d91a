// The gap between one entry's end (the receiver reports FINISHED) and the next entry playing
// (the receiver reports PLAYING with it), in the real window and services, offscreen, against
// the fake receiver on loopback, which fetches what it loads. The first entry plays for a while
// before it ends, as a film does, so the next one is made ready meanwhile.
//
//   build/default/bench/queue_gap_bench FIRST NEXT [seconds the first plays, default 30] [rounds, default 3]
// Prints "gap_ms N" and "next_load segmented|whole TYPE" per round, and "gap_max_ms N". A step
// that does not come ends it with 1 and names the step on standard error.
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
#include <nlohmann/json.hpp>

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

    // Each step that does not come says which it was, in which round, with what the window and
    // the receiver showed.
    int round = 0;
    const auto fail = [&](const char* step) {
        const auto player = receiver.player();
        std::fprintf(stderr, "round %d: %s (window %s, receiver: app %s, session %lld, state '%s', content '%s')\n",
                     round + 1, step, std::string(uiStateName(ui.uiStateService.uiEvent().state)).c_str(),
                     player.appRunning ? "running" : "stopped",
                     static_cast<long long>(player.mediaSessionId.value_or(-1)), player.playerState.c_str(),
                     player.loadRequest.value("media", nlohmann::json::object()).value("contentId", "").c_str());
        return 1;
    };
    const auto contentOf = [](const fakecast::FakeCastReceiver::PlayerSnapshot& player) {
        return player.loadRequest.value("media", nlohmann::json::object()).value("contentId", std::string());
    };
    // A media session the receiver plays that none before it was, of that file (the server
    // publishes every entry at the same address).
    std::int64_t lastSession = -1;
    const auto playsNew = [&](const std::filesystem::path& file) {
        const auto player = receiver.player();
        return player.playerState == "PLAYING" && player.mediaSessionId && *player.mediaSessionId > lastSession &&
               player.loadRequest["media"]["metadata"].value("title", std::string()) == file.stem().string();
    };
    long long longest = 0;
    for (; round < rounds; ++round) {
        window.videoSettingsViewModel().openVideoFiles(
            {QString::fromStdString(first.string()), QString::fromStdString(next.string())});
        if (!runUntil([&] { return ui.uiStateService.uiEvent().state == UiState::Idle &&
                                   ui.mediaControlService.videoFilePath() == first &&
                                   ui.mediaControlService.queue().size() == 2; }, 60s)) {
            return fail("the queue did not open");
        }
        auto processing = test::respondToDialog(test::DialogResponse::button(QMessageBox::Ok), "Media Processing", 120s);
        child<QPushButton>(window.view(), "buttonStream")->click();
        if (!runUntil([&] { return playsNew(first); }, 300s)) {
            return fail("the first entry did not play");
        }
        lastSession = *receiver.player().mediaSessionId;
        runUntil([] { return false; }, plays);
        if (receiver.player().mediaSessionId != lastSession ||
            ui.uiStateService.uiEvent().state != UiState::Streaming) {
            return fail("the first entry stopped playing before its end");
        }
        const std::size_t fetchedBefore = receiver.fetches().size();
        const auto finished = Clock::now();
        receiver.setPlayerState("IDLE");
        // The next entry's own media, fetched: the receiver fetches what it loads (of a segmented
        // stream the playlist, its init segment and first segments) before it plays it.
        if (!runUntil([&] { return playsNew(next); }, 300s)) {
            return fail("the next entry did not play");
        }
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - finished).count();
        const auto player = receiver.player();
        lastSession = *player.mediaSessionId;
        const std::string content = contentOf(player);
        const std::string type = player.loadRequest["media"].value("contentType", std::string());
        const std::string base = content.substr(0, content.rfind('/') + 1);
        const bool segmented = type.find("mpegurl") != std::string::npos;
        bool fetched = false;
        const auto fetches = receiver.fetches();
        for (std::size_t i = fetchedBefore; i < fetches.size(); ++i) {
            const auto& fetch = fetches[i];
            const bool ofIt = segmented ? fetch.url.rfind(base, 0) == 0 && fetch.url != content : fetch.url == content;
            fetched = fetched || (ofIt && fetch.status / 100 == 2);
        }
        if (!fetched) {
            return fail("the receiver played the next entry without fetching it");
        }
        if (ui.mediaControlService.queue().current() != 1u) {
            return fail("the window does not show the next entry playing");
        }
        longest = std::max<long long>(longest, gap);
        std::printf("gap_ms %lld\n", static_cast<long long>(gap));
        std::printf("next_load %s %s\n", segmented ? "segmented" : "whole", type.c_str());
        std::fflush(stdout);
        // The receiver's application quits, so that the next round starts from nothing.
        ui.mediaControlService.disconnect();
        if (!runUntil([&] { return ui.uiStateService.uiEvent().state == UiState::Idle && !receiver.player().appRunning; },
                      60s)) {
            return fail("the stream did not end");
        }
    }
    std::printf("gap_max_ms %lld\n", longest);
    window.view()->close();
    return 0;
}
