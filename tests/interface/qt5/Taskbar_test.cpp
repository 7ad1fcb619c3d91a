#include <gtest/gtest.h>

#include <QMainWindow>
#include <QStyle>
#include <cstdlib>
#include <regex>

#include "support/DbusSession.h"
#include "support/Process.h"
#include "support/qt/QtTestApp.h"
#include "welmo/Services.h"
#include "welmo/interface/qt5/UiServices.h"
#include "welmo/interface/qt5/viewModel/taskbar/TaskbarViewModel.h"

namespace welmo {
namespace {

using namespace std::chrono_literals;

static_assert(std::is_same_v<TaskbarViewModel, UnityTaskbarViewModel>);

UiEvent running(UiState state, std::optional<int> percentage) {
    return UiEvent{state, Progress{false, percentage, nullptr}};
}
UiEvent done(UiState state) { return UiEvent{state, Progress{}}; }

// The real registries in a scratch home; cast state is fed through the controller's status callbacks.
class TaskbarTest : public test::QtTest {
protected:
    void SetUp() override {
        ::setenv("HOME", home.path().c_str(), 1);
        ::setenv("TMPDIR", home.path().c_str(), 1);
        test::QtTest::SetUp();
        services = std::make_unique<Services>();
        uiServices = std::make_unique<UiServices>(*services);
        window = std::make_unique<QMainWindow>();
        window->show();
    }
    void TearDown() override {
        window.reset();
        uiServices.reset();
        services.reset();
    }

    // A media state the interface knows of: duration and position as the receiver reports them.
    void receiverReports(double duration, double position) {
        cast::MediaStatus media;
        media.playerState = "PLAYING";
        media.duration = duration;
        media.currentTime = position;
        services->castController.onMediaStatus(media);
        ASSERT_TRUE(test::processEventsUntil(
            [&] { return Seconds(uiServices->uiStateService.castState().mediaState.duration).value() == int(duration); }));
    }

    test::ScratchDir home{"welmo-home-"};
    std::unique_ptr<Services> services;
    std::unique_ptr<UiServices> uiServices;
    std::unique_ptr<QMainWindow> window;
};

// One launcher-entry signal as a listener on the bus saw it.
struct LauncherUpdate {
    std::string application;
    double progress = -1;
    bool visible = false;
};

// Watches the private bus with dbus-monitor and reads the launcher-entry signals it prints.
class LauncherMonitor {
public:
    LauncherMonitor() {
        test::ProcessOptions options;
        options.args = {"--session", "type='signal',interface='com.canonical.Unity.LauncherEntry'"};
        options.timeout = 60s;
        _monitor = std::make_unique<test::Process>("/usr/bin/dbus-monitor", options);
        // dbus-monitor announces itself with a NameAcquired signal once it listens.
        _monitor->waitFor([&] { return _monitor->out().find("NameAcquired") != std::string::npos; }, 10s);
    }

    std::vector<LauncherUpdate> updates() const {
        std::vector<LauncherUpdate> result;
        const std::string out = _monitor->out();
        static const std::regex signal(
            R"re(member=Update\s+string "([^"]*)"\s+array \[\s+dict entry\(\s+string "progress"\s+variant\s+double ([0-9.e+-]+)\s+\)\s+dict entry\(\s+string "progress-visible"\s+variant\s+boolean (true|false))re");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), signal); it != std::sregex_iterator(); ++it) {
            result.push_back({(*it)[1], std::stod((*it)[2]), (*it)[3] == "true"});
        }
        return result;
    }

    // Waits, bounded, for `count` updates in all.
    std::vector<LauncherUpdate> waitFor(std::size_t count) {
        _monitor->waitFor([&] { return updates().size() >= count; }, 10s);
        return updates();
    }

private:
    std::unique_ptr<test::Process> _monitor;
};

TEST_F(TaskbarTest, LauncherEntryShowsTaskProgressAndPlaybackPosition) {
    test::DbusSession bus;
    LauncherMonitor monitor;
    UnityTaskbarViewModel taskbar(window.get(), *uiServices);
    auto& events = uiServices->uiEventObserver;

    events.notify(running(UiState::AvProcessing, 0));
    events.notify(running(UiState::AvProcessing, 42));
    events.notify(running(UiState::Preprocessing, std::nullopt));
    events.notify(done(UiState::Streaming));  // no duration reported yet
    events.notify(done(UiState::Idle));
    receiverReports(100, 150);  // a position beyond the duration
    events.notify(done(UiState::Streaming));

    // Construction sends one; the cast event reached the interface as one Streaming event too.
    auto updates = monitor.waitFor(8);
    ASSERT_GE(updates.size(), 8u);
    const std::vector<std::pair<double, bool>> expected = {
        {0.0, false}, {0.0, true}, {0.42, true}, {1.0, true}, {0.0, false}, {0.0, false}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(updates[i].application, "application://welmo.desktop");
        EXPECT_DOUBLE_EQ(updates[i].progress, expected[i].first) << "update " << i;
        EXPECT_EQ(updates[i].visible, expected[i].second) << "update " << i;
    }
    EXPECT_TRUE(updates.back().visible);
    EXPECT_GE(updates.back().progress, 1.5);
}

TEST_F(TaskbarTest, LauncherEntryWithoutABusStillBuilds) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/welmo-bus", 1);
    UnityTaskbarViewModel taskbar(window.get(), *uiServices);
    uiServices->uiEventObserver.notify(running(UiState::AvProcessing, 5));
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace welmo
