/*
 * Checks that background tasks run on named pool threads, at the same time where the machine
 * allows it, and that a throwing task ends the process by way of a log record and a dialog. Tasks
 * go in through BackgroundRunner::execute and hand results back through InterfaceScheduler, whose
 * tasks run only while the test processes events. The failure case runs in a child process, which
 * reports through files because its memory is lost when it exits.
 */
#include "welmo/interface/qt5/service/BackgroundRunner.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include "support/Files.h"
#include "support/qt/DialogDriver.h"
#include "support/qt/QtTestApp.h"
#include "support/qt/SharedScratchDir.h"
#include "welmo/utils/Logging.h"

namespace welmo {
namespace {

using test::processEventsUntil;

using test::readFile;

// "worker-" and a number.
bool isWorkerName(const std::string& name) {
    const std::string prefix = "worker-";
    // The strict size check demands at least one digit: "worker-3" passes, "worker-" and
    // "worker-3a" do not.
    return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

// Counts matches that do not overlap, so "aa" occurs twice in "aaaa". The part must not be empty:
// the search would then find the same place for ever.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

class BackgroundRunnerTest : public test::QtTest {
protected:
    void SetUp() override {
        test::QtTest::SetUp();
        ASSERT_TRUE(dir.isValid());
        logFile = dir.filePath("welmo.log").toStdString();
        logging::configure(logFile, false);
    }
    void TearDown() override {
        // The order matters: a task still running may schedule more work, so the pool finishes
        // first, then the queue is drained, and only then is logging reset.
        EXPECT_TRUE(runner.waitForDone(10'000));
        processEventsUntil([&] { return scheduler.pending() == 0; });
        logging::reset();
    }

    QTemporaryDir dir;
    std::string logFile;
    InterfaceScheduler scheduler;
    // Declared after the scheduler it refers to, and therefore destroyed before it.
    BackgroundRunner runner{scheduler};
};

TEST_F(BackgroundRunnerTest, TasksRunOnNamedPoolThreadsAndHandResultsBack) {
    constexpr int TASKS = 8;
    const auto interfaceThread = std::this_thread::get_id();
    std::mutex mutex;
    std::set<std::string> names;
    std::atomic<int> onInterfaceThread{0};
    // Plain variables suffice here because the scheduled callbacks are meant to run on the
    // interface thread; what the workers touch directly is atomic or under the mutex.
    int results = 0;
    bool resultsOnInterfaceThread = true;

    for (int i = 0; i < TASKS; ++i) {
        runner.execute([&] {
            if (std::this_thread::get_id() == interfaceThread) {
                ++onInterfaceThread;
            }
            {
                std::lock_guard lock(mutex);
                // A set, since the pool may reuse threads: 8 tasks can leave anything from 1 to 8
                // names.
                names.insert(logging::threadName());
            }
            scheduler.schedule([&] {
                resultsOnInterfaceThread &= std::this_thread::get_id() == interfaceThread;
                ++results;
            });
        });
    }
    // Waits by processing events, because a blocking wait would keep the callbacks from running.
    // It also keeps the captured locals alive until the last result is in.
    ASSERT_TRUE(processEventsUntil([&] { return results == TASKS; }));
    EXPECT_EQ(onInterfaceThread, 0);
    EXPECT_TRUE(resultsOnInterfaceThread);
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names) {
        EXPECT_TRUE(isWorkerName(name)) << name;
    }
    // A task that succeeds leaves nothing behind: no log line, no dialog.
    EXPECT_EQ(readFile(logFile), "");
    EXPECT_TRUE(test::openModalDialogs().isEmpty());
}

TEST_F(BackgroundRunnerTest, TasksRunConcurrently) {
    if (QThread::idealThreadCount() < 2) {
        GTEST_SKIP() << "one processor: the pool runs one task at a time";
    }
    // Each task waits, bounded, for the other to start: only concurrent runs both see it.
    std::atomic<int> started{0};
    std::atomic<int> sawOther{0};
    for (int i = 0; i < 2; ++i) {
        runner.execute([&] {
            ++started;
            // If the tasks ran one after the other, the first would give up with `started` at 1
            // and the second would see 2 at once, leaving `sawOther` at 1. Only a real overlap
            // gives 2.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (started < 2 && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (started == 2) {
                ++sawOther;
            }
        });
    }
    ASSERT_TRUE(runner.waitForDone(10'000));
    EXPECT_EQ(sawOther, 2);
}

class BackgroundRunnerDeathTest : public ::testing::Test {
protected:
    // In this style the child starts the test program afresh instead of continuing from a fork,
    // which matters in a program with threads. The QApplication is created in the child, hence the
    // plain base class.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(BackgroundRunnerDeathTest, AFailingTaskIsLoggedOnceAnnouncedAndEndsTheProcess) {
    // The child runs the test body from its start and passes here too, so both processes must
    // arrive at the same paths.
    test::SharedScratchDir dir;
    const std::string logFile = dir.file("welmo.log");
    const std::string seenFile = dir.file("seen.txt");

    EXPECT_EXIT(
        {
            test::qtApp();
            logging::configure(logFile, false);
            InterfaceScheduler scheduler;
            BackgroundRunner runner(scheduler);
            runner.execute([] { throw std::runtime_error("device search failed"); });
            auto answer = test::respondToDialog(test::DialogResponse::button(QMessageBox::Ok), {}, std::chrono::seconds(10),
                                  [&](const test::SeenDialog& seen) {
                                      // The temporary stream is closed at the end of this
                                      // statement, so the text is in the file before the process
                                      // exits.
                                      std::ofstream(seenFile)
                                          << seen.title.toStdString() << "|" << seen.text.toStdString() << "|"
                                          << seen.icon << "|" << seen.buttons.size();
                                  });
            processEventsUntil([] { return false; }, std::chrono::seconds(20));
            std::_Exit(7);  // the critical path never came
        },
        ::testing::ExitedWithCode(1), "");

    // The fields are title, text, icon as a number, and button count: a single button.
    EXPECT_EQ(readFile(seenFile), "CriticalError|Application encountered a CRITICAL error!\n"
                                  "(Shutting down due to high severity.)|" +
                                      std::to_string(QMessageBox::Critical) + "|1");
    const std::string log = readFile(logFile);
    EXPECT_EQ(count(log, "[CRITICAL]"), 1u) << log;
    // "]: " separates a record's header from its message, so one occurrence means that the trace
    // did not become a record of its own.
    EXPECT_EQ(count(log, "]: "), 1u) << "one record only: " << log;
    // [time][thread][CRITICAL][Worker:(0x...)]: message, then the trace in the same record.
    const auto level = log.find("][CRITICAL][Worker:(0x");
    ASSERT_NE(level, std::string::npos) << log;
    // Searches backwards for the bracket that opens the thread field. In
    // "[12:00][worker-1][CRITICAL]" `level` is 16 and the bracket is at 7, so the 16 - 7 - 1 = 8
    // characters from 8 on are "worker-1".
    const auto threadStart = log.rfind('[', level);
    ASSERT_NE(threadStart, std::string::npos);
    EXPECT_TRUE(isWorkerName(log.substr(threadStart + 1, level - threadStart - 1))) << log;
    // Searching from `level` ties the message to this header, and "#0 " demands at least one stack
    // frame.
    EXPECT_NE(log.find(")]: Unhandled error in background task! Exception: device search failed\n"
                       "Stack trace (most recent call first):\n  #0 ",
                       level),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace welmo
