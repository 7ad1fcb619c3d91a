/*
 * Drives the status bar through the services it listens to and reads the result back from its
 * widgets, found by object name. The fixture owns the clock, so a test sets `now` first and then
 * sends the event whose estimate it checks. The abort question holds up the click that opens it,
 * so its answer is arranged before the click, either directly or by a timer that runs in the
 * question's event loop. The cancel flags sent along with the progress then show which task, if
 * one, was told to stop.
 */
#include "welmo/interface/qt5/viewModel/StatusBarViewModel.h"

#include <memory>
#include <string>
#include <vector>

#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include "InterfaceFixture.h"
#include "support/qt/DialogDriver.h"
#include "welmo/interface/qt5/service/UiStateService.h"

namespace welmo {
namespace {

// Holds one status bar on a bare parent widget that is never shown. Tests therefore ask for
// isHidden(), which tells what was set on the widget itself; isVisible() would be false for all of
// them.
class StatusBarTest : public test::InterfaceTest {
protected:
    void SetUp() override {
        test::InterfaceTest::SetUp();
        parent = std::make_unique<QWidget>();
        statusBar = std::make_unique<StatusBarViewModel>(parent.get(), uiServices());
        // The lambda reads `now` at each call, so assigning the member is enough to move the time.
        // It captures the fixture, which outlives the status bar because TearDown resets that
        // first.
        statusBar->setClock([this] { return now; });
    }
    // Undoes SetUp in reverse: the status bar was built on the parent and the UI services, so it
    // goes before both.
    void TearDown() override {
        statusBar.reset();
        parent.reset();
        test::InterfaceTest::TearDown();
    }

    QString line() { return test::child<QLabel>(statusBar->view(), "labelStatusMessage")->text(); }
    // Builds the event without a notice, which the notice test relies on: what the line still
    // shows after such an event was kept from an earlier one.
    void event(UiState state, Progress progress = {}) { uiServices().uiStateService.dispatch(UiEvent{state, progress}, true); }
    // Progress of a task that has not ended. Without a percentage the bar becomes the busy
    // indicator, and without a flag the cancel button is disabled.
    static Progress running(std::optional<int> percentage = std::nullopt, std::shared_ptr<CancelEvent> cancel = nullptr) {
        return Progress{false, percentage, std::move(cancel)};
    }

    // Seconds, as the estimates show: 10 more here is 10 s of elapsed time. The start value is
    // arbitrary, since differences are what count.
    double now = 1000.0;
    std::unique_ptr<QWidget> parent;
    std::unique_ptr<StatusBarViewModel> statusBar;
};

TEST_F(StatusBarTest, StartsIdleWithTheProgressAreaHidden) {
    EXPECT_EQ(test::child<QLabel>(statusBar->view(), "_labelStatus")->text(), "Status:");
    EXPECT_EQ(line(), "Idle");
    EXPECT_TRUE(test::child<QWidget>(statusBar->view(), "widgetProgress")->isHidden());
    // The button carries an icon and no text, so the tooltip is the one place where its purpose
    // can be read.
    EXPECT_EQ(test::child<QPushButton>(statusBar->view(), "buttonCancel")->toolTip(), "Cancel");
    EXPECT_TRUE(test::child<QPushButton>(statusBar->view(), "buttonCancel")->text().isEmpty());
    EXPECT_FALSE(test::child<QPushButton>(statusBar->view(), "buttonCancel")->icon().isNull());
}

// One event and what the bar must show for it. The second to fourth fields make up the event's
// progress, the rest is the expected result.
struct AreaCase {
    UiState state;
    bool complete;
    std::optional<int> percentage;
    bool withFlag;
    const char* line;
    bool progressShown;
    int maximum;  // of the bar when shown: 100, or 0 for the busy indicator
};

// Adds the parameter to the fixture, so each row runs as a test of its own with a fresh status bar
// and nothing left over from the row before.
class StatusBarAreaTest : public StatusBarTest, public ::testing::WithParamInterface<AreaCase> {};

TEST_P(StatusBarAreaTest, LineAndProgressAreaFollowTheEvent) {
    const auto& c = GetParam();
    auto flag = c.withFlag ? std::make_shared<CancelEvent>() : nullptr;
    event(c.state, Progress{c.complete, c.percentage, flag});
    EXPECT_EQ(line().toStdString(), c.line);
    EXPECT_EQ(!test::child<QWidget>(statusBar->view(), "widgetProgress")->isHidden(), c.progressShown);
    // The button follows the flag alone, not the progress area: the completed row with a flag has
    // it enabled inside a hidden area.
    EXPECT_EQ(test::child<QPushButton>(statusBar->view(), "buttonCancel")->isEnabled(), c.withFlag);
    if (c.progressShown) {
        EXPECT_EQ(test::child<QProgressBar>(statusBar->view(), "progressBar")->minimum(), 0);
        EXPECT_EQ(test::child<QProgressBar>(statusBar->view(), "progressBar")->maximum(), c.maximum);
        // A missing percentage must leave the value at 0 and not at a number from an earlier
        // event.
        EXPECT_EQ(test::child<QProgressBar>(statusBar->view(), "progressBar")->value(), c.percentage.value_or(0));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusBarAreaTest,
    ::testing::Values(AreaCase{UiState::Idle, true, {}, false, "Idle", false, 0},
                      AreaCase{UiState::DeviceSearch, false, {}, false, "Searching for cast devices", true, 0},
                      AreaCase{UiState::VideoProbe, false, {}, false, "Extracting video meta data", true, 0},
                      AreaCase{UiState::Preprocessing, false, {}, false, "Preprocessing", true, 0},
                      // 0 % is an empty bar, not the busy indicator, and starts no clock.
                      AreaCase{UiState::AvProcessing, false, 0, true, "Transcoding/Remuxing", true, 100},
                      AreaCase{UiState::AvProcessing, false, 37, true, "Transcoding/Remuxing", true, 100},
                      // The run's last report: hidden area, no suffix, the (hidden) button enabled.
                      AreaCase{UiState::AvProcessing, true, 100, true, "Transcoding/Remuxing", false, 0},
                      AreaCase{UiState::Connecting, false, {}, false, "Connecting", true, 0},
                      AreaCase{UiState::Streaming, true, {}, false, "Streaming (Unknown)", false, 0}));

// The steps share one status bar and depend on their order, because each estimate is counted from
// a start that an earlier step set or cleared.
TEST_F(StatusBarTest, RemainingEstimateCountsFromTheFirstNonZeroPercentage) {
    struct Step {
        double at;
        UiState state;
        Progress progress;
        const char* line;
    };
    // The estimate is the elapsed time times the share to go over the share done. The clock starts
    // at 1010, so at 1070 with 4 % it is 60 * 96 / 4 = 1440 s, or 24 minutes, and at 1080 with 100
    // % nothing is left. The report that starts the clock shows no estimate, which is why 50 % at
    // 1100 has none after the clock was cleared.
    const std::vector<Step> steps = {
        {1000, UiState::AvProcessing, running(0), "Transcoding/Remuxing"},
        {1010, UiState::AvProcessing, running(1), "Transcoding/Remuxing"},  // starts the clock
        {1040, UiState::Streaming, Progress{}, "Streaming (Unknown)"},      // leaves the clock alone
        {1070, UiState::AvProcessing, running(4), "Transcoding/Remuxing (Remaining estimate: 00:24:00)"},
        {1080, UiState::AvProcessing, running(100), "Transcoding/Remuxing (Remaining estimate: 00:00:00)"},
        {1090, UiState::AvProcessing, Progress{true, 100, {}}, "Transcoding/Remuxing"},  // clears the clock
        {1100, UiState::AvProcessing, running(50), "Transcoding/Remuxing"},
        // 90000 s elapsed at 50 %: 25 hours remain, shown as a time of day.
        {91100, UiState::AvProcessing, running(50), "Transcoding/Remuxing (Remaining estimate: 01:00:00)"},
    };
    for (const auto& step : steps) {
        // The time is set before the event, since the line is worked out while the event is
        // handled.
        now = step.at;
        event(step.state, step.progress);
        EXPECT_EQ(line().toStdString(), step.line) << "at " << step.at;
    }
}

// While a stream plays and converts, the line says that the share and the time left are the
// conversion's; the time shows once two reports tell the pace, counted from the share first seen
// (segments an earlier stream made do not count), and never the clock of the other tasks.
TEST_F(StatusBarTest, APlayingConversionSaysWhatItsEstimateIsAbout) {
    // The second report at 20 % brings time but no gain, so there is no pace to divide by and no
    // time is shown. At 1024 the result is 20 / 44 * 36 = 16.4 s, shown as 16.
    const struct {
        double at;
        UiState state;
        Progress progress;
        const char* line;
    } steps[] = {
        {1000, UiState::AvProcessing, running(5), "Transcoding/Remuxing"},
        {1004, UiState::Streaming, running(20), "Streaming (Unknown) (converting 20 %)"},
        {1006, UiState::Streaming, running(20), "Streaming (Unknown) (converting 20 %)"},
        // 10 s for 4 %: 2.5 s a per cent, 76 to go; then 20 s for 44 %, 36 to go.
        {1014, UiState::Streaming, running(24), "Streaming (Unknown) (converting 24 %, 00:03:10 left)"},
        {1024, UiState::Streaming, running(64), "Streaming (Unknown) (converting 64 %, 00:00:16 left)"},
        {1030, UiState::Streaming, Progress{true, 100, {}}, "Streaming (Unknown)"},
        {1040, UiState::Streaming, Progress{}, "Streaming (Unknown)"},
        // A stream later, the clock starts again.
        {2000, UiState::Streaming, running(30), "Streaming (Unknown) (converting 30 %)"},
        {2001, UiState::Idle, Progress{}, "Idle"},
        {2002, UiState::Streaming, running(40), "Streaming (Unknown) (converting 40 %)"},
    };
    for (const auto& step : steps) {
        now = step.at;
        event(step.state, step.progress);
        EXPECT_EQ(line().toStdString(), step.line) << "at " << step.at;
    }
}

// 3599.9 s must not round up to a full hour, and 86461 s is a day and 61 s, of which the 61 s
// remain.
TEST(FormatRemainingTime, DropsTheFractionAndWrapsAtADay) {
    EXPECT_EQ(formatRemainingTime(0.0), "00:00:00");
    EXPECT_EQ(formatRemainingTime(3599.9), "00:59:59");
    EXPECT_EQ(formatRemainingTime(86400.0 + 61), "00:01:01");
}

TEST_F(StatusBarTest, StreamingLineShowsThePlayerStateAtTheEvent) {
    CastState state;
    state.connection = CastConnectionState::Connected;
    state.mediaState.playerState = CastPlayerState::Paused;
    // The state is sent from a second thread, so the line may change only once this thread runs
    // its event loop; hence the wait below. Joining first keeps the captured `state` alive for as
    // long as the thread uses it. No UI event is sent here: the cast state alone has to bring up
    // the streaming line.
    std::thread([&] { services().castEventObserver.notify(state); }).join();
    ASSERT_TRUE(test::processEventsUntil([&] { return line() == "Streaming (Paused)"; }));
}

// A task's notice stays beside the state through its progress and the connection, and goes once
// the stream plays or the window is idle.
TEST_F(StatusBarTest, ANoticeStaysUntilItsTaskEnds) {
    const std::string notice = "'Study' refused the stream as it is; converting it for the safe profile";
    const QString shown = QStringLiteral(" - ") + QString::fromStdString(notice);
    // Both ends run on the same status bar, so the second round also shows that a new notice is
    // taken after an old one was dropped.
    for (const UiState end : {UiState::Streaming, UiState::Idle}) {
        SCOPED_TRACE(uiStateName(end));
        UiEvent start{UiState::Preprocessing, running()};
        start.notice = notice;
        uiServices().uiStateService.dispatch(start, true);
        EXPECT_EQ(line(), "Preprocessing" + shown);
        event(UiState::AvProcessing, running(0));
        EXPECT_EQ(line(), "Transcoding/Remuxing" + shown);
        event(UiState::Connecting, running());
        EXPECT_EQ(line(), "Connecting" + shown);
        event(end);
        EXPECT_FALSE(line().contains(QStringLiteral("refused")));
        // A further task without a notice proves that the text was dropped at the end and not
        // merely left out of that one line.
        event(UiState::Preprocessing, running());
        EXPECT_EQ(line(), "Preprocessing");
    }
}

// Clicks the cancel button and runs `whileOpen` once the question is up.
std::shared_ptr<const test::SeenDialog> clickCancel(QPushButton* button,
                                                    const std::function<void()>& whileOpen,
                                                    test::DialogResponse response) {
    // Stays null if no question was seen, which AbortQuestion asserts against before it reads the
    // result.
    std::shared_ptr<const test::SeenDialog> seen;
    QTimer poll;  // lives while click() waits in the question's own event loop
    int ticks = 0;
    // The slot captures locals by reference. That holds because `poll` is a local too: its
    // connection ends with it when the function returns.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        // Gives up at tick 501, about 5 s at 10 ms each, so the timer does not poll without end.
        if (++ticks > 500) {
            poll.stop();
            return;
        }
        if (test::openModalDialogs().isEmpty()) {
            return;
        }
        // Stopped before `whileOpen`, so that a tick cannot run this slot a second time should the
        // callback process events.
        poll.stop();
        whileOpen();
        // Comes after `whileOpen`, so the answer meets the state the callback left behind. If the
        // callback made the question close, there is nothing to answer and `shown` stays false.
        seen = test::respondToDialog(response, "Abort", std::chrono::seconds(2));
    });
    poll.start(10);
    // Returns only when the question is closed, so everything that has to happen while it is open
    // runs from the timer.
    button->click();
    return seen;
}

// Which flag is set tells what the answer was applied to. With the flag replaced during the
// question, Ok must set the new one and leave the old one alone, so the flag is looked up after
// the answer and not before the question.
TEST_F(StatusBarTest, AbortQuestion) {
    struct Case {
        const char* name;
        test::DialogResponse response;
        bool replaceFlag;       // an event with a new flag arrives while the question is open
        bool completeWhileOpen;  // the task ends while the question is open
        bool oldSet;
        bool newSet;
    };
    const std::vector<Case> cases = {
        {"ok", test::DialogResponse::button(QMessageBox::Ok), false, false, true, false},
        {"cancel", test::DialogResponse::button(QMessageBox::Cancel), false, false, false, false},
        {"escape", test::DialogResponse::key(Qt::Key_Escape), false, false, false, false},
        {"ok signals the newest flag", test::DialogResponse::button(QMessageBox::Ok), true, false, false, true},
        // The box is gone before the response could be given: the end of the task answered it.
        {"task ends while asking", test::DialogResponse::button(QMessageBox::Ok), false, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto oldFlag = std::make_shared<CancelEvent>();
        auto newFlag = std::make_shared<CancelEvent>();
        // Starts each case as a running task with a flag of its own, which replaces what the case
        // before left.
        event(UiState::AvProcessing, running(10, oldFlag));
        auto seen = clickCancel(test::child<QPushButton>(statusBar->view(), "buttonCancel"), [&] {
            if (c.replaceFlag) {
                event(UiState::AvProcessing, running(11, newFlag));
            }
            if (c.completeWhileOpen) {
                event(UiState::AvProcessing, Progress{true, 100, oldFlag});
            }
        }, c.response);
        EXPECT_TRUE(test::openModalDialogs().isEmpty());
        ASSERT_NE(seen, nullptr);
        EXPECT_EQ(seen->shown, !c.completeWhileOpen);
        EXPECT_EQ(oldFlag->isSet(), c.oldSet);
        EXPECT_EQ(newFlag->isSet(), c.newSet);
    }
}

TEST_F(StatusBarTest, QuestionShowsTitleAndMessage) {
    event(UiState::AvProcessing, running(10, std::make_shared<CancelEvent>()));
    // Armed before the click, because click() does not return until the question is answered. The
    // result is filled in later and may be read only after the click.
    auto seen = test::respondToDialog(test::DialogResponse::button(QMessageBox::Cancel), "Abort");
    test::child<QPushButton>(statusBar->view(), "buttonCancel")->click();
    ASSERT_TRUE(seen->shown);
    EXPECT_EQ(seen->text, "Do you really want to abort current background task?");
    EXPECT_EQ(seen->icon, QMessageBox::Question);
    // Cancel as the default means that pressing Enter by reflex does not abort the task.
    EXPECT_EQ(seen->defaultButton, QDialogButtonBox::Cancel);
}

// The task that offered the flag is over by the time Ok is pressed, and the Connecting event
// carries none. The old flag must not be signalled in its place.
TEST_F(StatusBarTest, OkAfterTheFlagWasReplacedByNoneCancelsNothing) {
    auto flag = std::make_shared<CancelEvent>();
    event(UiState::AvProcessing, running(10, flag));
    clickCancel(test::child<QPushButton>(statusBar->view(), "buttonCancel"), [&] { event(UiState::Connecting, running()); },
                test::DialogResponse::button(QMessageBox::Ok));
    EXPECT_FALSE(flag->isSet());
}

TEST_F(StatusBarTest, ClosingSignalsTheRunningTask) {
    auto flag = std::make_shared<CancelEvent>();
    event(UiState::AvProcessing, running(30, flag));
    // The Closing event goes straight to the listeners, not through the state service.
    uiServices().uiEventObserver.notify(UiEvent{UiState::Closing, running()});
    // The Closing event carries no flag, so the one set here is the flag kept from the task's last
    // report.
    EXPECT_TRUE(flag->isSet());
    EXPECT_EQ(line(), "Closing");
    EXPECT_FALSE(test::child<QWidget>(statusBar->view(), "widgetProgress")->isHidden());
    EXPECT_EQ(test::child<QProgressBar>(statusBar->view(), "progressBar")->maximum(), 0);
    EXPECT_FALSE(test::child<QPushButton>(statusBar->view(), "buttonCancel")->isEnabled());
    // Confirms that the event went past the state service, which still holds the task's state.
    EXPECT_EQ(uiServices().uiStateService.uiEvent().state, UiState::AvProcessing);
}

}  // namespace
}  // namespace welmo
