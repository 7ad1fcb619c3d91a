/*
 * Checks two taskbar view models against the same stream of interface events. The Unity variant
 * talks to a private D-Bus session, where a dbus-monitor process prints its signals and a regular
 * expression turns the text back into values. The Windows variant gets a backend that writes what
 * it is told into a plain record owned by the test. Task progress is notified directly on the
 * event observer, while duration and position enter through the cast controller and must first
 * arrive in the state service.
 */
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
#include "welmo/interface/qt5/viewModel/taskbar/win32/Win32TaskbarViewModel.h"

namespace welmo {
namespace {

using namespace std::chrono_literals;

// Stops the build if the alias names another variant than Unity on the platform these tests are
// compiled for.
static_assert(std::is_same_v<TaskbarViewModel, UnityTaskbarViewModel>);

// An unfinished task without a cancel flag; no percentage means progress of unknown extent.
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
        // HOME and TMPDIR already point to the scratch directory here, so whatever the services
        // read from them when they are built stays out of the real home.
        test::QtTest::SetUp();
        services = std::make_unique<Services>();
        uiServices = std::make_unique<UiServices>(*services);
        window = std::make_unique<QMainWindow>();
        window->show();
    }
    void TearDown() override {
        // Reverse of construction, as the interface services were built on a reference to
        // `services`. The taskbars are locals of the test bodies and are gone before this runs.
        window.reset();
        uiServices.reset();
        services.reset();
    }

    // A media state the interface knows of: duration and position as the receiver reports them.
    void receiverReports(double duration, double position) {
        cast::MediaStatus media;
        media.playerState = CastPlayerState::Playing;
        media.duration = duration;
        media.currentTime = position;
        services->castController.onMediaStatus(media);
        // The report reaches the state service through the event loop, so the wait ends once the
        // duration seen there matches in whole seconds. A failed ASSERT leaves just this helper,
        // which must return void for it, and the test body goes on.
        ASSERT_TRUE(test::processEventsUntil(
            [&] { return Seconds(uiServices->uiStateService.castState().mediaState.duration).value() == int(duration); }));
    }

    // Declared first and so destroyed last, after the members that may still use the directory.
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
        // The match rule keeps other traffic out of the output. --session finds the bus through
        // the environment, so the private bus must be running before a monitor is created.
        options.args = {"--session", "type='signal',interface='com.canonical.Unity.LauncherEntry'"};
        options.timeout = 60s;
        _monitor = std::make_unique<test::Process>("/usr/bin/dbus-monitor", options);
        // dbus-monitor announces itself with a NameAcquired signal once it listens.
        _monitor->waitFor([&] { return _monitor->out().find("NameAcquired") != std::string::npos; }, 10s);
    }

    // Parses the whole output again on every call. A signal that is half printed does not match
    // yet and is counted on a later call. The pattern expects "progress" before
    // "progress-visible"; a signal with double 0.42 and boolean true becomes {application, 0.42,
    // true}.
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
        // The outcome of the wait is not reported: after ten seconds the caller gets whatever has
        // arrived and must check the size itself.
        _monitor->waitFor([&] { return updates().size() >= count; }, 10s);
        return updates();
    }

private:
    std::unique_ptr<test::Process> _monitor;
};

TEST_F(TaskbarTest, LauncherEntryShowsTaskProgressAndPlaybackPosition) {
    test::DbusSession bus;
    LauncherMonitor monitor;
    // Built after the monitor is listening, otherwise the update sent by the constructor would be
    // missed and every index below would shift by one.
    UnityTaskbarViewModel taskbar(window.get(), *uiServices);
    auto& events = uiServices->uiEventObserver;

    events.notify(running(UiState::AvProcessing, 0));
    events.notify(running(UiState::AvProcessing, 42));
    events.notify(running(UiState::Preprocessing, std::nullopt));
    events.notify(done(UiState::Streaming));  // no duration reported yet
    events.notify(done(UiState::Idle));
    // Two updates follow from here: one from the cast event this report causes and one from the
    // explicit Streaming event below. With one from construction and five from the events above,
    // that makes eight.
    receiverReports(100, 150);  // a position beyond the duration
    events.notify(done(UiState::Streaming));

    // Construction sends one; the cast event reached the interface as one Streaming event too.
    auto updates = monitor.waitFor(8);
    ASSERT_GE(updates.size(), 8u);
    // In order: construction, 0 %, 42 %, a task without a percentage shown as a full bar,
    // streaming without a duration, and idle. The update caused by the cast event comes next and
    // is not compared.
    const std::vector<std::pair<double, bool>> expected = {
        {0.0, false}, {0.0, true}, {0.42, true}, {1.0, true}, {0.0, false}, {0.0, false}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(updates[i].application, "application://welmo.desktop");
        EXPECT_DOUBLE_EQ(updates[i].progress, expected[i].first) << "update " << i;
        EXPECT_EQ(updates[i].visible, expected[i].second) << "update " << i;
    }
    EXPECT_TRUE(updates.back().visible);
    // 150 s of 100 s gives 1.5, so the fraction is not capped at 1. The check is a lower bound
    // because the position of a playing stream may have moved on since the report.
    EXPECT_GE(updates.back().progress, 1.5);
}

// The address names a socket that does not exist, so no connection can be made. There are no
// expectations: the test passes if building the view model and handling an event neither throw nor
// crash. The variable is removed at the end so that later code does not pick up the dead address.
TEST_F(TaskbarTest, LauncherEntryWithoutABusStillBuilds) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/welmo-bus", 1);
    UnityTaskbarViewModel taskbar(window.get(), *uiServices);
    uiServices->uiEventObserver.notify(running(UiState::AvProcessing, 5));
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// A taskbar that records what the Windows variant shows.
struct Recorded {
    struct Button {
        QString toolTip;
        QIcon icon;
        // Starts as true so that finding a button disabled proves the view model did it.
        bool enabled = true;
        std::function<void()> clicked;
    };
    // A deque keeps references to its elements valid while it grows at the end. `added` and the
    // button wrappers point into it, which a vector would break on reallocation.
    std::deque<Button> created;
    std::vector<const Button*> added;
    // -1 marks a value the view model has not set yet.
    int minimum = -1, maximum = -1, value = -1;
    bool visible = false;
};

// The view model owns the objects handed out here, yet they write through to a Recorded that the
// test owns, so the results can be read at any time. That record must outlive the view model.
struct RecordingBackend : ITaskbarBackend {
    struct ButtonImpl : IThumbnailButton {
        explicit ButtonImpl(Recorded::Button& b) : b(b) {}
        void setToolTip(const QString& t) override { b.toolTip = t; }
        void setIcon(const QIcon& i) override { b.icon = i; }
        void setEnabled(bool e) override { b.enabled = e; }
        void onClicked(std::function<void()> h) override { b.clicked = std::move(h); }
        Recorded::Button& b;
    };
    struct ToolBar : IThumbnailToolBar {
        explicit ToolBar(Recorded& r) : r(r) {}
        IThumbnailButton& createButton() override { return impls.emplace_back(r.created.emplace_back()); }
        // The downcast holds because the buttons passed in come from createButton(). What is
        // stored is the address of the record behind the button, so it can be compared with the
        // entries of `created`.
        void addButton(IThumbnailButton& button) override { r.added.push_back(&static_cast<ButtonImpl&>(button).b); }
        Recorded& r;
        std::deque<ButtonImpl> impls;
    };
    // One object acts as the taskbar button and as its progress, so progress() returns itself and
    // both live equally long.
    struct ProgressImpl : ITaskbarProgress, ITaskbarButton {
        explicit ProgressImpl(Recorded& r) : r(r) {}
        void setRange(int mn, int mx) override { r.minimum = mn, r.maximum = mx; }
        void setValue(int v) override { r.value = v; }
        void setVisible(bool v) override { r.visible = v; }
        ITaskbarProgress& progress() override { return *this; }
        Recorded& r;
    };
    explicit RecordingBackend(Recorded& r) : r(r) {}
    std::unique_ptr<IThumbnailToolBar> createThumbnailToolBar(QWidget*) override { return std::make_unique<ToolBar>(r); }
    std::unique_ptr<ITaskbarButton> createTaskbarButton(QWidget*) override { return std::make_unique<ProgressImpl>(r); }
    Recorded& r;
};

// QIcon has no equality operator, so both icons are rendered at 16 pixels and their images
// compared.
bool sameIcon(const QIcon& a, QStyle::StandardPixmap expected, QWidget* w) {
    return a.pixmap(16).toImage() == w->style()->standardIcon(expected).pixmap(16).toImage();
}

TEST_F(TaskbarTest, WindowsButtonsAndProgressFollowTheInterface) {
    Recorded r;
    Win32TaskbarViewModel taskbar(window.get(), *uiServices, std::make_unique<RecordingBackend>(r));
    ASSERT_EQ(r.created.size(), 4u);
    EXPECT_EQ(r.created[0].toolTip, "Play/Pause");
    EXPECT_EQ(r.created[1].toolTip, "Stop");
    EXPECT_EQ(r.created[2].toolTip, "Seek forward");
    EXPECT_EQ(r.created[3].toolTip, "Seek backward");
    EXPECT_TRUE(sameIcon(r.created[0].icon, QStyle::SP_MediaPlay, window.get()));
    // Buttons are created as play, stop, forward, backward but added as backward, play, stop,
    // forward.
    const std::vector<const Recorded::Button*> order = {&r.created[3], &r.created[0], &r.created[1], &r.created[2]};
    EXPECT_EQ(r.added, order);
    auto anyEnabled = [&] {
        return std::any_of(r.created.begin(), r.created.end(), [](const auto& b) { return b.enabled; });
    };
    EXPECT_FALSE(anyEnabled());

    auto& events = uiServices->uiEventObserver;
    // A cancel flag in the event must not enable a button; the buttons depend on streaming, not on
    // a task that can be cancelled.
    auto cancellable = running(UiState::AvProcessing, 0);
    cancellable.progress.cancelEvent = std::make_shared<CancelEvent>();
    events.notify(cancellable);
    EXPECT_FALSE(anyEnabled());
    EXPECT_EQ(std::tie(r.minimum, r.maximum, r.value, r.visible), std::make_tuple(0, 100, 0, true));

    events.notify(running(UiState::Closing, std::nullopt));
    EXPECT_EQ(std::tie(r.maximum, r.value, r.visible), std::make_tuple(0, 0, true));  // busy form

    events.notify(done(UiState::Streaming));
    EXPECT_TRUE(std::all_of(r.created.begin(), r.created.end(), [](const auto& b) { return b.enabled; }));
    EXPECT_FALSE(r.visible);  // no duration yet

    receiverReports(200, 30);
    events.notify(done(UiState::Streaming));
    // The receiver reports Playing, so the first button now offers a pause.
    EXPECT_TRUE(sameIcon(r.created[0].icon, QStyle::SP_MediaPause, window.get()));
    // The range is the duration in seconds and the value the position. As the stream is playing,
    // the position may already have passed the reported 30.
    EXPECT_EQ(r.maximum, 200);
    EXPECT_GE(r.value, 30);
    EXPECT_TRUE(r.visible);

    events.notify(done(UiState::Idle));
    EXPECT_FALSE(anyEnabled());
    EXPECT_FALSE(r.visible);

    // Without a device the buttons reach the workflow, which does nothing.
    for (auto& button : r.created) {
        // Calling an empty std::function throws, so this also shows that every button got a
        // handler.
        button.clicked();
    }
}

}  // namespace
}  // namespace welmo
