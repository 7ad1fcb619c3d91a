/*
 * Checks that tasks scheduled from any thread run on the interface thread, in queue order, one per
 * pass of the event loop, and that a throwing task ends the process through the critical path.
 * Tasks append tags to `ran`, and the tests process events until the expected number is there,
 * then compare the order. Nothing runs until events are processed, so a test can fill the queue
 * first. The failing case runs in a child process and leaves its findings in files.
 */
#include "welmo/interface/qt5/service/InterfaceScheduler.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <QMetaObject>
#include <QTimer>
#include <gtest/gtest.h>

#include "support/qt/DialogDriver.h"
#include "support/qt/QtTestApp.h"
#include "support/qt/SharedScratchDir.h"
#include "welmo/interface/qt5/Dialogs.h"
#include "welmo/utils/Logging.h"

namespace welmo {
namespace {

using test::processEventsUntil;

class InterfaceSchedulerTest : public test::QtTest {
protected:
    void SetUp() override {
        test::QtTest::SetUp();
        scheduler = std::make_unique<InterfaceScheduler>();
    }
    void TearDown() override {
        // Run what is left so that no task outlives the fixture's state.
        processEventsUntil([&] { return scheduler->pending() == 0; });
        // Reset here, once the queue is empty, rather than left to the fixture's destructor.
        scheduler.reset();
    }

    std::unique_ptr<InterfaceScheduler> scheduler;
    std::vector<std::string> ran;  // interface thread only
};

TEST_F(InterfaceSchedulerTest, TasksFromSeveralThreadsRunOnTheInterfaceThreadInQueueOrder) {
    constexpr int PER_THREAD = 200;
    const auto interfaceThread = std::this_thread::get_id();
    std::mutex entryMutex;
    std::vector<std::string> entered;
    // Atomic because a task that did run on a wrong thread would write it from there.
    std::atomic<bool> offThread{false};

    // Each producer records the order of entry under the same lock as it schedules, so `entered`
    // is the order of the queue.
    auto produce = [&](const std::string& who) {
        for (int i = 0; i < PER_THREAD; ++i) {
            std::string tag = who + std::to_string(i);
            // Without the lock another producer could slip in between the two calls, and `entered`
            // would no longer match the queue.
            std::lock_guard lock(entryMutex);
            entered.push_back(tag);
            // The tag is captured by value because the loop's string is gone by the time the task
            // runs.
            scheduler->schedule([&, tag] {
                if (std::this_thread::get_id() != interfaceThread) {
                    offThread = true;
                }
                ran.push_back(tag);
            });
        }
    };
    std::thread a(produce, "a");
    std::thread b(produce, "b");
    // The interface thread produces too, alongside the workers, so scheduling from it is covered
    // as well.
    produce("main");
    a.join();
    b.join();

    // Expects 3 * 200 = 600 tasks. Waiting for them all also keeps the captured locals alive while
    // tasks still refer to them.
    ASSERT_TRUE(processEventsUntil([&] { return ran.size() == 3 * PER_THREAD; }));
    EXPECT_FALSE(offThread);
    EXPECT_EQ(ran, entered);
}

TEST_F(InterfaceSchedulerTest, ABacklogDrainsOneTaskPerPassOfTheEventLoop) {
    for (const char* tag : {"t1", "t2", "t3"}) {
        scheduler->schedule([this, tag] { ran.emplace_back(tag); });
    }
    // Posted after the backlog: other events get their turn between two tasks.
    QMetaObject::invokeMethod(&test::qtApp(), [this] { ran.emplace_back("event"); }, Qt::QueuedConnection);
    EXPECT_TRUE(ran.empty()) << "schedule ran a task before returning";

    ASSERT_TRUE(processEventsUntil([&] { return ran.size() == 4; }));
    // "event" was posted last yet comes second: the next pass is requested only after t1 has had
    // its turn, which puts it behind the event. One posted event per task would give t1, t2, t3,
    // event.
    EXPECT_EQ(ran, (std::vector<std::string>{"t1", "event", "t2", "t3"}));
}

TEST_F(InterfaceSchedulerTest, ATaskScheduledByATaskRunsAfterThoseAlreadyQueued) {
    scheduler->schedule([this] {
        ran.emplace_back("first");
        // Goes to the back of the queue instead of running at once, so "second" still comes before
        // it.
        scheduler->schedule([this] { ran.emplace_back("from first"); });
    });
    scheduler->schedule([this] { ran.emplace_back("second"); });
    ASSERT_TRUE(processEventsUntil([&] { return ran.size() == 3; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "from first"}));
}

TEST_F(InterfaceSchedulerTest, LaterTasksRunWhileATaskWaitsInAModalDialog) {
    DialogQuestion question("Abort", "Do you really want to abort current background task?");
    // Starts as true so that the final false can only come from display().
    bool answer = true;
    // Should the dismissing task never run, the question still ends, and the order below fails.
    QTimer fallback;
    fallback.setSingleShot(true);
    QObject::connect(&fallback, &QTimer::timeout, [&] {
        ran.emplace_back("fallback");
        question.dismiss();
    });
    fallback.start(5000);
    scheduler->schedule([&] {
        ran.emplace_back("ask");
        // Does not return until the question ends, so this task is still unfinished while its
        // nested event loop runs the next one.
        answer = question.display();
        ran.emplace_back("answered");
    });
    // Scheduled from another thread while the question is open; withdraws it.
    std::thread worker([&] {
        scheduler->schedule([&] {
            ran.emplace_back("dismiss");
            question.dismiss();
        });
    });
    // Joined before events are processed, so the dismissing task already waits behind the asking
    // one when the question opens.
    worker.join();
    ASSERT_TRUE(processEventsUntil([&] { return ran.size() == 3; }));
    // "dismiss" before "answered" proves that the queue moved on inside the dialog's loop. Had the
    // fallback been needed, its tag would stand in the list and break the match.
    EXPECT_EQ(ran, (std::vector<std::string>{"ask", "dismiss", "answered"}));
    EXPECT_FALSE(answer);
}

// The critical path ends the process; run it in a child and read what it left behind.
class InterfaceSchedulerDeathTest : public ::testing::Test {
protected:
    // The child starts the test program afresh and runs the test body from its start, so no
    // threads or Qt state are carried over from the parent.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

[[noreturn]] void failOnTheInterfaceThread() { throw std::runtime_error("interface task failed"); }

TEST_F(InterfaceSchedulerDeathTest, AFailingInterfaceTaskTakesTheCriticalPath) {
    test::SharedScratchDir dir;
    const std::string logFile = dir.file("welmo.log");
    const std::string seenFile = dir.file("seen.txt");

    EXPECT_EXIT(
        {
            test::qtApp();
            logging::configure(logFile, false);
            InterfaceScheduler scheduler;
            bool laterRan = false;
            scheduler.schedule(&failOnTheInterfaceThread);
            scheduler.schedule([&] { laterRan = true; });
            auto answer = test::respondToDialog(test::DialogResponse::button(QMessageBox::Ok), "CriticalError",
                                  std::chrono::seconds(10), [&](const test::SeenDialog& seen) {
                                      // `laterRan` is written as 0 or 1 at the moment the dialog
                                      // is seen, which records whether the second task had run by
                                      // then.
                                      std::ofstream(seenFile) << seen.text.toStdString() << "|" << laterRan;
                                  });
            processEventsUntil([] { return false; }, std::chrono::seconds(20));
            std::_Exit(7);  // the critical path never came
        },
        ::testing::ExitedWithCode(1), "");

    // Read in the parent after the child has exited; the child's own variables never reach this
    // process.
    std::ifstream seen(seenFile);
    std::stringstream seenText;
    seenText << seen.rdbuf();
    // Tasks queued before the failure still ran before the dialog.
    EXPECT_EQ(seenText.str(), std::string(CRITICAL_ERROR_MESSAGE) + "|1");

    std::ifstream log(logFile);
    std::stringstream logText;
    logText << log.rdbuf();
    EXPECT_NE(logText.str().find("[CRITICAL][InterfaceScheduler:(0x"), std::string::npos) << logText.str();
    // The message and the trace heading form one search text, so the trace must follow the message
    // directly, with at least one frame.
    EXPECT_NE(logText.str().find("Unhandled error in background task! Exception: interface task failed\n"
                                 "Stack trace (most recent call first):\n  #0 "),
              std::string::npos)
        << logText.str();
}

}  // namespace
}  // namespace welmo
