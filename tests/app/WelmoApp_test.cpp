/*
 * Runs the built application as a separate process and checks what a user or the system would see:
 * exit codes, output streams, the log, the lock, and the folders left behind. The fixture gives
 * the runs of one test the same scratch folders, so a later run meets what an earlier one left.
 * Most tests follow one path: start the process, wait until its log shows that it is up, act on it
 * with a signal or a second process, then wait for its end and inspect the files. The last test
 * uses a virtual X server to close the real window instead of sending a signal.
 */
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/DbusSession.h"
#include "support/Files.h"
#include "support/Process.h"
#include "support/TestPaths.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Process;
using test::ProcessOptions;
using test::ProcessResult;
using test::ScratchDir;

using test::lines;
using test::readFile;

// Counts directories only, because the instance lock is a plain file in the same folder whose name
// also begins with "welmo-".
std::vector<fs::path> runFolders(const fs::path& tmp) {
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(tmp)) {
        if (entry.is_directory() && entry.path().filename().string().rfind("welmo-", 0) == 0) {
            folders.push_back(entry.path());
        }
    }
    return folders;
}

// Tells whether some process holds an exclusive lock on the file. A file that cannot be opened,
// such as one that was not created yet, counts as not held.
bool lockHeld(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // With LOCK_NB the request fails at once instead of waiting for the holder. If it is granted,
    // closing the descriptor gives the shared lock back, so the probe leaves no lock behind.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

// One user's world: a scratch HOME and TMPDIR, and the welmo binary run in it.
class WelmoAppTest : public ::testing::Test {
protected:
    fs::path welmo() const { return test::binaryDir() / "src/welmo/welmo"; }
    fs::path configDir() const { return home.path() / ".config/welmo"; }
    fs::path logFile() const { return configDir() / "welmo.log"; }
    // The user name is part of the lock's name, so two users sharing one temporary folder have
    // separate locks.
    fs::path lockFile() const { return tmp.path() / ("welmo-" + userName() + "-instance.lock"); }
    static std::string userName() {
        // `id -un` prints the name of the effective user, whatever the environment variables say.
        return runProcessText("/usr/bin/id", {"-un"});
    }
    static std::string runProcessText(const fs::path& exe, std::vector<std::string> args) {
        ProcessOptions options;
        options.args = std::move(args);
        std::string out = test::runProcess(exe, options).out;
        // The name becomes part of a path, so the line break that `id` prints must go.
        while (!out.empty() && out.back() == '\n') {
            out.pop_back();
        }
        return out;
    }

    // The common starting point for a run. The offscreen platform needs no display server; tests
    // that need another setting change the returned copy's environment before starting the
    // process.
    ProcessOptions options(std::vector<std::string> args = {}) const {
        ProcessOptions result;
        result.args = std::move(args);
        result.env = {{"HOME", home.path().string()},
                      {"TMPDIR", tmp.path().string()},
                      {"XDG_RUNTIME_DIR", runtime.path().string()},
                      {"QT_QPA_PLATFORM", "offscreen"}};
        result.timeout = 60s;
        return result;
    }

    // Started and logged its start-up lines (its signal handlers are in place by then). `logMark`
    // is the log's size before the start, so that an earlier run's lines do not count.
    bool waitUntilRunning(Process& process, std::size_t logMark = 0) {
        // The wait ends on the log line or on the process's exit, and the last running() check
        // turns an early exit into false. A mark is valid only while the log keeps growing: if the
        // file is deleted or replaced by a shorter one after the mark was taken, the new line may
        // lie before it and go unseen.
        return process.waitFor(
                   [&] {
                       const std::string log = readFile(logFile());
                       return !process.running() ||
                              (log.size() > logMark && log.find("Temporary storage path: '", logMark) != std::string::npos);
                   },
                   30s) &&
               process.running();
    }
    // Take this before starting the process; taken later, it could already lie past the line that
    // the wait looks for.
    std::size_t logMark() const { return readFile(logFile()).size(); }

    // The desktop session's bus: the application publishes its media controls there.
    test::DbusSession bus;
    ScratchDir home{"welmo-home-"};
    ScratchDir tmp{"welmo-tmp-"};
    ScratchDir runtime{"welmo-run-"};
};

TEST_F(WelmoAppTest, BadArgumentsEndWithTwoBeforeAnythingIsBuilt) {
    // An unknown long option, an unknown short one, a stray word, a stray word after a valid
    // option, and a value given to a plain switch. The rows share the same folders, so anything
    // one of them creates also fails the rows after it.
    const std::vector<std::vector<std::string>> cases = {{"--bogus"}, {"-x"}, {"movie.mkv"}, {"-d", "extra"}, {"--debug=yes"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front());
        const ProcessResult result = test::runProcess(welmo(), options(args));
        EXPECT_EQ(result.exitCode, 2) << result.describe();
        EXPECT_FALSE(result.err.empty());
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(fs::is_empty(home.path())) << "no folder";
        EXPECT_TRUE(fs::is_empty(tmp.path())) << "no lock file, no run folder";
    }
}

TEST_F(WelmoAppTest, HelpPrintsTheOptionsAndEndsWithZero) {
    for (const char* flag : {"-h", "--help"}) {
        const ProcessResult result = test::runProcess(welmo(), options({flag}));
        EXPECT_EQ(result.exitCode, 0) << result.describe();
        EXPECT_NE(result.out.find("-d,--debug"), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("enable debug mode"), std::string::npos);
        EXPECT_TRUE(fs::is_empty(home.path()));
        EXPECT_TRUE(fs::is_empty(tmp.path()));
    }
}

TEST_F(WelmoAppTest, AnErrorWhileBuildingEndsWithOneOnStandardError) {
    // A plain file where a folder is expected makes creating anything beneath it fail even for
    // root, whom file permissions would not stop.
    const fs::path notAFolder = home.path() / "plain-file";
    std::ofstream(notAFolder) << "x";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"HOME", notAFolder.string()},            // the configuration folder cannot be made
        {"TMPDIR", (home.path() / "missing").string()},  // no temporary folder for the lock
    };
    for (const auto& [variable, value] : cases) {
        SCOPED_TRACE(variable);
        ProcessOptions run = options();
        // Only one variable is replaced, so the other folders stay usable and each row has a
        // single cause of failure.
        run.env[variable] = value;
        const ProcessResult result = test::runProcess(welmo(), run);
        EXPECT_EQ(result.exitCode, 1) << result.describe();
        EXPECT_NE(result.err.find("welmo: error: "), std::string::npos) << result.err;
    }
}

TEST_F(WelmoAppTest, ASignalEndsWithOneLogsItAndCleansUp) {
    struct Row {
        int signum;
        const char* name;
        bool debug;
    };
    // Two runs cover both signals and both log modes; the pairing of signal and mode carries no
    // meaning.
    const Row rows[] = {{SIGTERM, "SIGTERM", false}, {SIGINT, "SIGINT", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The previous row's log would satisfy the wait below, which searches from the start of
        // the file. Removing a file that does not exist is no error, so the first row passes here
        // too.
        fs::remove(logFile());
        Process app(welmo(), options(row.debug ? std::vector<std::string>{"--debug"} : std::vector<std::string>{}));
        ASSERT_TRUE(waitUntilRunning(app)) << app.wait(1s).describe();
        // Taken while the application runs, because the folder is gone after exit and its path is
        // needed to check the log.
        const auto folders = runFolders(tmp.path());
        ASSERT_EQ(folders.size(), 1u);
        app.signal(row.signum);
        const ProcessResult result = app.wait(30s);
        EXPECT_EQ(result.exitCode, 1) << result.describe();

        const std::string log = readFile(logFile());
        const auto written = lines(log);
        // Five start-up lines and at least the signal's line. This also keeps the indexing of the
        // first five entries below in range.
        ASSERT_GE(written.size(), 6u) << log;
        // Every line in the one format.
        const std::regex format(R"(^\[\d\d/\d\d/\d{4} (0[1-9]|1[0-2]):\d\d:\d\d (AM|PM)\]\[[^\]]+\]\[(DEBUG   |INFO    |WARNING |ERROR   |CRITICAL)\]\[[A-Za-z0-9_]+:\(0x[0-9a-f]+\)\]: .*$)");
        // regex_match must cover the whole line, so a message broken over two lines would fail on
        // its second line, which has no stamp.
        for (const auto& line : written) {
            EXPECT_TRUE(std::regex_match(line, format)) << line;
        }
        // The five start-up lines come first, in order, from the main thread.
        const std::vector<std::string> startup = {"Platform: ", "Built with ", "Application: Welmo (1.1.1)",
                                                  "Persistent storage path: '" + configDir().string() + "'",
                                                  "Temporary storage path: '" + folders[0].string() + "'"};
        for (std::size_t i = 0; i < startup.size(); ++i) {
            // The message begins after the first "]: ", which is three characters long:
            // "...(0x1f)]: Platform: abc" gives "Platform: abc".
            const std::string text = written[i].substr(written[i].find("]: ") + 3);
            // A comparison of beginnings only, since the platform and build details after them
            // differ between machines.
            EXPECT_EQ(text.rfind(startup[i], 0), 0u) << written[i];
            EXPECT_NE(written[i].find("][main][INFO    ][WelmoApp:(0x"), std::string::npos) << written[i];
        }
        EXPECT_NE(log.find("][INFO    ][WelmoApp:(0x"), std::string::npos);
        EXPECT_NE(log.find("]: Caught signal: " + std::string(row.name) + "\n"), std::string::npos) << log;
        // Standard error carries the log lines in debug mode only.
        if (row.debug) {
            // The first and the last start-up line stand for the whole group.
            EXPECT_NE(result.err.find(written[0] + "\n"), std::string::npos) << result.err;
            EXPECT_NE(result.err.find(written[4] + "\n"), std::string::npos) << result.err;
        } else {
            // The separator "]: " is part of every line in the log's format, so its absence shows
            // that no log line was copied here. Other text on standard error is allowed.
            EXPECT_EQ(result.err.find("]: "), std::string::npos) << result.err;
        }
        EXPECT_TRUE(runFolders(tmp.path()).empty()) << "the run folder is removed at exit";
        EXPECT_FALSE(fs::exists(configDir() / "settings.json"));
        // The lock file itself may stay behind; what matters is that nobody holds the lock.
        EXPECT_FALSE(lockHeld(lockFile()));
    }
}

TEST_F(WelmoAppTest, ASecondInstanceEndsWithMinusOneAndLeavesTheFirstAlone) {
    Process first(welmo(), options());
    ASSERT_TRUE(waitUntilRunning(first)) << first.wait(1s).describe();
    // The first logs one more line as its event loop starts; the comparison begins after it.
    ASSERT_TRUE(first.waitFor([&] { return readFile(logFile()).find("]: Qt version: ") != std::string::npos; }, 30s))
        << first.wait(1s).describe();
    const std::string logBefore = readFile(logFile());

    const ProcessResult second = test::runProcess(welmo(), options());
    // An exit status keeps the low eight bits, so -1 arrives as 255.
    EXPECT_EQ(second.exitCode, 255) << second.describe();
    EXPECT_EQ(second.out, "Application welmo already running!\n");
    EXPECT_EQ(runFolders(tmp.path()).size(), 1u) << "the second made no folder";
    EXPECT_EQ(readFile(logFile()), logBefore) << "and wrote no log line";

    EXPECT_TRUE(first.running());
    // Ending with the usual code shows that the first instance still reacts to signals after the
    // second one came and went.
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(30s).exitCode, 1);
}

TEST_F(WelmoAppTest, AnotherUserRunsAlongside) {
    // Handing a folder to another user and switching user ids both need root.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "running as another user needs root";
    }
    // nobody gets a world of its own, but shares the temporary folder (and so the lock folder).
    ScratchDir otherHome{"welmo-home-nobody-"};
    // Mode 1777, as system temporary folders have it: everyone may create entries, but a user may
    // not remove those of others.
    fs::permissions(tmp.path(), fs::perms::all | fs::perms::sticky_bit);
    fs::permissions(otherHome.path(), fs::perms::all);
    ScratchDir otherRuntime{"welmo-run-nobody-"};
    // The XDG standard wants the runtime folder to be owned by its user, so it changes owner
    // instead of being opened to everyone.
    ASSERT_EQ(::chown(otherRuntime.path().c_str(), 65534, 65534), 0);

    Process first(welmo(), options());
    ASSERT_TRUE(waitUntilRunning(first)) << first.wait(1s).describe();
    // These are setpriv's arguments, with the program to run as the last one. setpriv replaces
    // itself with that program, so `other` is the application's own process and signals sent to it
    // arrive there.
    ProcessOptions asNobody = options({"--regid=65534", "--reuid=65534", "--clear-groups", welmo().string()});
    // TMPDIR is left as options() set it, which is what makes both users meet in one folder.
    asNobody.env["HOME"] = otherHome.path().string();
    asNobody.env["XDG_RUNTIME_DIR"] = otherRuntime.path().string();
    Process other("/usr/bin/setpriv", asNobody);
    ASSERT_TRUE(other.waitFor([&] {
        const fs::path log = otherHome.path() / ".config/welmo/welmo.log";
        return !other.running() || readFile(log).find("Temporary storage path") != std::string::npos;
    }, 30s));
    // The wait above also ends when the process exits, so this check is what proves that the start
    // succeeded.
    EXPECT_TRUE(other.running()) << other.wait(1s).describe();
    EXPECT_EQ(runFolders(tmp.path()).size(), 2u);
    other.signal(SIGTERM);
    first.signal(SIGTERM);
    EXPECT_EQ(other.wait(30s).exitCode, 1);
    EXPECT_EQ(first.wait(30s).exitCode, 1);
}

TEST_F(WelmoAppTest, AKilledRunsFolderIsRemovedAtTheNextStart) {
    // Declared outside the block because the path is needed after the killed process's object is
    // gone.
    fs::path stale;
    {
        Process killed(welmo(), options());
        ASSERT_TRUE(waitUntilRunning(killed)) << killed.wait(1s).describe();
        const auto folders = runFolders(tmp.path());
        ASSERT_EQ(folders.size(), 1u);
        stale = folders[0];
        // A file inside makes the folder non-empty, so the next start has to remove the contents
        // as well.
        std::ofstream(stale / "movie.mp4") << "partial";
        // SIGKILL cannot be caught, so the application gets no chance to remove its folder.
        killed.signal(SIGKILL);
        EXPECT_EQ(killed.wait(10s).termSignal, SIGKILL);
    }
    // Without this, the later check that the folder is gone could pass for a folder that was never
    // left behind.
    ASSERT_TRUE(fs::exists(stale / "movie.mp4"));
    EXPECT_FALSE(fs::exists(configDir() / "settings.json"));
    // What the killed run would have saved once the user had opened a video.
    nlohmann::ordered_json saved{{"previousTemporaryPath", stale.string()}, {"browseMediaPath", "/srv/films"}};
    // The temporary stream closes at the end of the statement, so the record is complete on disk
    // before the next process starts.
    std::ofstream(configDir() / "settings.json") << saved.dump();

    // The killed run's lines are still in the log. Searching from 0 would find its start-up line
    // and return before the new process had got that far.
    const std::size_t mark = logMark();
    Process next(welmo(), options());  // the kernel released the dead run's lock
    ASSERT_TRUE(waitUntilRunning(next, mark)) << next.wait(1s).describe();
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(runFolders(tmp.path()).size(), 1u);
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait(30s).exitCode, 1);
    // Nothing was changed, so nothing was saved: the file still holds the killed run's record.
    EXPECT_EQ(readFile(configDir() / "settings.json"), saved.dump());
}

TEST_F(WelmoAppTest, ABrokenSettingsFileIsReportedAndStartUpGoesOn) {
    fs::create_directories(configDir());
    // The text stops where a value should follow, so it is not valid JSON.
    std::ofstream(configDir() / "settings.json") << "{\"browseMediaPath\": ";
    Process app(welmo(), options());
    ASSERT_TRUE(waitUntilRunning(app)) << app.wait(1s).describe();
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(30s).exitCode, 1);
    // Logged while the services were built, so it comes out ahead of the start-up lines.
    const std::string log = readFile(logFile());
    const auto warning = log.find("][WARNING ][Settings:(0x");
    EXPECT_NE(warning, std::string::npos) << log;
    EXPECT_LT(warning, log.find("]: Platform: "));
}

TEST_F(WelmoAppTest, AFullLogIsRotatedBeforeTheFirstLine) {
    fs::create_directories(configDir());
    // The file is 4,999,991 bytes long, nine short of five million, and no line in the log's
    // format fits into nine bytes.
    const std::string full = std::string(4'999'990, 'x') + "\n";
    std::ofstream(logFile(), std::ios::binary) << full;
    const std::vector<std::string> backups = {"one\n", "two\n", "three\n"};
    for (std::size_t i = 0; i < backups.size(); ++i) {
        // Backup numbers start at 1: index 0 writes "one" to welmo.log.1.
        std::ofstream(logFile().string() + "." + std::to_string(i + 1)) << backups[i];
    }
    Process app(welmo(), options());
    // Searching from the start of the log is fine here, because the filler cannot contain the
    // start-up text.
    ASSERT_TRUE(waitUntilRunning(app)) << app.wait(1s).describe();
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(30s).exitCode, 1);
    // Everything moves up by one: the full log becomes .1, "one" becomes .2 and "two" becomes .3.
    // "three" is dropped, since there is no fourth backup.
    EXPECT_EQ(readFile(logFile().string() + ".1"), full);
    EXPECT_EQ(readFile(logFile().string() + ".2"), backups[0]);
    EXPECT_EQ(readFile(logFile().string() + ".3"), backups[1]);
    EXPECT_FALSE(fs::exists(logFile().string() + ".4"));
    EXPECT_NE(readFile(logFile()).find("]: Platform: "), std::string::npos);
    // The new log must start afresh; had the old text stayed in it, the size would be near five
    // million.
    EXPECT_LT(fs::file_size(logFile()), 100'000u);
}

// A virtual X server and a small client of ours that asks a window to close, as a window
// manager does when the user clicks the close button.
class XServer {
public:
    XServer() {
        ProcessOptions options;
        options.args = {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"};
        options.timeout = 120s;
        _server = std::make_unique<Process>("/usr/bin/Xvfb", options);
        // With -displayfd the server picks a free display number and writes it to standard output.
        // Waiting for the line break avoids reading half a number: "12\n" becomes ":12". If the
        // server exits or is too slow, the display stays empty, which the caller must check.
        _server->waitFor([&] { return _server->out().find('\n') != std::string::npos || !_server->running(); }, 20s);
        const std::string out = _server->out();
        if (out.find('\n') != std::string::npos) {
            _display = ":" + out.substr(0, out.find('\n'));
        }
    }
    const std::string& display() const { return _display; }

    // Sends WM_DELETE_WINDOW to the first top-level window titled `title`; false if none showed up in time.
    bool closeWindow(const std::string& title, std::chrono::milliseconds limit) {
        Display* dpy = XOpenDisplay(_display.c_str());
        if (dpy == nullptr) {
            return false;
        }
        bool sent = false;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!sent && std::chrono::steady_clock::now() < deadline) {
            if (const auto window = findWindow(dpy, title)) {
                XEvent event{};
                event.xclient.type = ClientMessage;
                event.xclient.window = *window;
                // The layout that the X conventions set for a close request: type WM_PROTOCOLS,
                // 32-bit data, the WM_DELETE_WINDOW atom first and a time second.
                event.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
                event.xclient.format = 32;
                event.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
                event.xclient.data.l[1] = CurrentTime;
                // With an empty event mask the server delivers the event to the client that
                // created the window, whatever events that client selected.
                XSendEvent(dpy, *window, False, NoEventMask, &event);
                XFlush(dpy);
                sent = true;
            } else {
                std::this_thread::sleep_for(50ms);
            }
        }
        XCloseDisplay(dpy);
        return sent;
    }

private:
    // Looks at direct children of the root only. That is enough here because no window manager
    // runs on this server to put windows into frames of its own.
    static std::optional<Window> findWindow(Display* dpy, const std::string& title) {
        Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
        unsigned int count = 0;
        std::optional<Window> found;
        if (XQueryTree(dpy, root, &root, &parent, &children, &count) == 0) {
            return found;
        }
        for (unsigned int i = 0; i < count && !found; ++i) {
            XWindowAttributes attributes{};
            char* name = nullptr;
            // The order matters: the name is fetched only for a window that is mapped and visible,
            // so hidden helper windows with the same title are passed over.
            if (XGetWindowAttributes(dpy, children[i], &attributes) && attributes.map_state == IsViewable &&
                XFetchName(dpy, children[i], &name) && name != nullptr) {
                if (title == name) {
                    found = children[i];
                }
            }
            // Freed in every round, match or not; it is still null when the window was skipped
            // before its name was fetched.
            if (name != nullptr) {
                XFree(name);
            }
        }
        if (children != nullptr) {
            XFree(children);
        }
        return found;
    }

    std::unique_ptr<Process> _server;
    std::string _display;
};

TEST_F(WelmoAppTest, ClosingTheWindowEndsWithZeroAndCleansUp) {
    // Declared before the application's process, so it is destroyed after it and the client does
    // not lose its server first.
    XServer x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    ProcessOptions run = options();
    run.env["QT_QPA_PLATFORM"] = "xcb";
    run.env["DISPLAY"] = x.display();
    // No OpenGL on the virtual server; its driver would also be unloaded before the leak check runs.
    run.env["QT_XCB_GL_INTEGRATION"] = "none";
    Process app(welmo(), run);
    ASSERT_TRUE(waitUntilRunning(app)) << app.wait(1s).describe();
    ASSERT_TRUE(x.closeWindow("Welmo", 30s)) << app.wait(1s).describe();
    const ProcessResult result = app.wait(30s);
    // Closing the window is a normal end and gives 0, where the signals in the other tests give 1.
    EXPECT_EQ(result.exitCode, 0) << result.describe();
    EXPECT_TRUE(runFolders(tmp.path()).empty());
    EXPECT_FALSE(fs::exists(configDir() / "settings.json"));
    EXPECT_EQ(readFile(logFile()).find("Caught signal"), std::string::npos);
}

}  // namespace
}  // namespace welmo
