/*
 * Runs the complete Qt application in a child process and checks how its event loop ends, by
 * closing the window or by an exit call. The child writes what it sees to a report file and its
 * log to another; the parent checks the exit code first and then reads both files. Each end case
 * supplies an action, which is queued before the loop starts and executed inside it.
 */
#include "welmo/interface/qt5/WelmoQtApp.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>

#include "support/Files.h"
#include "support/qt/SharedScratchDir.h"
#include "welmo/Services.h"
#include "welmo/utils/Logging.h"

namespace welmo {
namespace {

using test::readFile;

// Counts matches that do not overlap, since the search resumes behind each whole match: "aa"
// occurs once in "aaa". The part must not be empty, or the search would never advance.
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

QWidget* visibleWindowTitled(const QString& title) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && widget->windowTitle() == title) {
            return widget;
        }
    }
    return nullptr;
}

struct EndCase {
    std::string name;
    // Ends the loop, on the interface thread, once it runs.
    std::function<void(WelmoQtApp&)> end;
    int expectedCode;
};

// GoogleTest finds this by name and prints the case's name instead of the raw bytes of the struct.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

// The child's side: builds the application, ends its loop with the case's action, and writes
// what it saw to `report`. Returns the loop's code.
int runApplication(const EndCase& c, const test::SharedScratchDir& dir, const std::string& report,
                   const std::string& logFile) {
    // The environment is set before the services and the application exist, so that whatever they
    // look up on construction already points into the scratch folder.
    setenv("HOME", dir.path().c_str(), 1);
    setenv("TMPDIR", dir.path().c_str(), 1);
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    logging::configure(logFile, false);
    Services services;
    int argc = 1;
    char name[] = "welmo";
    // Qt needs argc and argv to stay valid as long as the application object, so they are declared
    // ahead of it.
    char* argv[] = {name, nullptr};
    WelmoQtApp app(services, argc, argv);

    std::ofstream out(report);
    out << "title=" << (visibleWindowTitled("Welmo") ? "Welmo" : "none") << "\n";
    out << "desktop=" << QGuiApplication::desktopFileName().toStdString() << "\n";
    out << "icon=" << (QApplication::windowIcon().isNull() ? "null" : "set") << "\n";
    int listenerA = 0;
    int listenerB = 0;
    // Two listeners, keyed by the addresses of two locals, show that each receives the closing
    // event exactly once and in order of registration.
    for (int* listener : {&listenerA, &listenerB}) {
        app.uiServices().uiEventObserver.registerListener(listener, [&out, listener, &listenerA](const UiEvent& event) {
            out << "event=" << (listener == &listenerA ? "A:" : "B:") << uiStateName(event.state)
                << (event.progress.complete ? ":complete" : ":running") << "\n";
        });
    }
    // A zero timer fires only once the loop is running, so the action always has a loop to end.
    QTimer::singleShot(0, [&] { c.end(app); });
    const int code = app.run();
    out << "windows=" << (visibleWindowTitled("Welmo") ? "open" : "closed") << "\n";
    out.close();
    return code;
}

class WelmoQtAppTest : public ::testing::TestWithParam<EndCase> {
protected:
    // In this style GoogleTest starts the test binary anew for the child instead of only forking,
    // so the child begins without the parent's threads or Qt state.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Each case builds the whole application, so it runs in a child process of its own: one Qt
// application per process, and a home and temporary folder of its own.
TEST_P(WelmoQtAppTest, EndingTheLoopReturnsItsCodeAndSendsOneClosingEvent) {
    const EndCase& c = GetParam();
    // The child runs this body again from the top, so both processes have to arrive at the same
    // folder for the parent to find the report.
    test::SharedScratchDir dir;
    const std::string report = dir.file("report.txt");
    const std::string logFile = dir.file("test.log");

    // _Exit ends the child with the loop's code and skips static destructors and exit handlers,
    // which could otherwise alter the result.
    EXPECT_EXIT(std::_Exit(runApplication(c, dir, report, logFile)), ::testing::ExitedWithCode(c.expectedCode), "");

    EXPECT_EQ(readFile(report),
              "title=Welmo\n"
              "desktop=welmo.desktop\n"
              "icon=set\n"
              "event=A:Closing:running\n"
              "event=B:Closing:running\n"
              "windows=closed\n");
    const std::string log = readFile(logFile);
    // The two tagged lines are the ones checked next, the Qt version and the exit message.
    EXPECT_EQ(count(log, "[WelmoQtApp:(0x"), 2u) << log;
    EXPECT_EQ(count(log, "]: Qt version: " QT_VERSION_STR "\n"), 1u) << log;
    EXPECT_EQ(count(log, "]: Interface exit.\n"), 1u) << log;
}

const EndCase END_CASES[] = {
    {"UserClosesTheWindow",
     [](WelmoQtApp&) {
         if (QWidget* window = visibleWindowTitled("Welmo")) {
             window->close();
         }
     },
     0},
    {"ExitWithCode", [](WelmoQtApp& app) { app.exit(1); }, 1},
    {"ExitWithDefaultCode", [](WelmoQtApp& app) { app.exit(); }, 0},
};

// The case names become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(WelmoQtApp, WelmoQtAppTest, ::testing::ValuesIn(END_CASES),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace welmo
