/*
 * Installs the build tree with CMake into a scratch prefix and tests what lands there. One test
 * looks at the files alone, one runs the installed command-line program on a small clip, and one
 * starts the installed application on a virtual X display. The last follows the application
 * through its log: it waits for a line written at startup, finds the window, reads the icon sizes
 * back from the X server, then sends SIGTERM and checks the exit code and the log as a whole.
 */
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/DbusSession.h"
#include "support/Files.h"
#include "support/MediaFixtures.h"
#include "support/Process.h"
#include "support/TestPaths.h"
#include "support/e2e/VirtualDisplay.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::readFile;

// The sizes of the icons a window carries in _NET_WM_ICON (width and height, then the pixels, per icon).
std::vector<std::pair<long, long>> windowIconSizes(const std::string& display, const std::string& window) {
    std::vector<std::pair<long, long>> sizes;
    Display* dpy = XOpenDisplay(display.c_str());
    // An empty result stands for a display that cannot be opened as well as for a window without
    // the property.
    if (dpy == nullptr) {
        return sizes;
    }
    Atom type = None;
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    const Atom icon = XInternAtom(dpy, "_NET_WM_ICON", False);
    // The length limit counts 32-bit units, so 1 << 22 allows 16 MiB of icons. A missing property
    // is still reported as Success, with format 0, which the format check turns away.
    if (XGetWindowProperty(dpy, std::stoul(window), icon, 0, 1 << 22, False, XA_CARDINAL, &type, &format, &count,
                           &remaining, &data) == Success &&
        data != nullptr && format == 32) {
        const auto* values = reinterpret_cast<const long*>(data);  // format 32 comes as longs
        // A 16x16 icon takes 2 + 256 = 258 values, so the next one begins at index 258. The loop
        // ends when no full width and height pair is left.
        for (unsigned long i = 0; i + 2 <= count;) {
            const long w = values[i], h = values[i + 1];
            sizes.emplace_back(w, h);
            // Such a size gives no usable step to the next icon. It is recorded before the loop
            // ends, so the caller's check of the first width sees it.
            if (w <= 0 || h <= 0) {
                break;
            }
            i += 2 + static_cast<unsigned long>(w * h);
        }
    }
    // Xlib allocates the data, and it has to be freed even when its format was refused above.
    if (data != nullptr) {
        XFree(data);
    }
    XCloseDisplay(dpy);
    return sizes;
}

// An installation made from this build tree into a scratch prefix, away from the build tree so
// that the installed programs can only find what the installation holds.
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GoogleTest makes a new fixture for each test, so each one gets an installation of its
        // own.
        const auto result = test::runCommand(
            {"cmake", "--install", test::binaryDir().string(), "--prefix", prefix.path().string()}, 120);
        // A fatal failure here keeps the test body from running on an incomplete installation.
        ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
    }

    test::ScratchDir prefix{"welmo-prefix-"};
    test::ScratchDir home{"welmo-home-"};
    test::ScratchDir tmp{"welmo-tmp-"};
    test::ScratchDir runtime{"welmo-run-"};
};

TEST_F(InstallTest, GivesTheProgramsAssetsDesktopEntryAndIcon) {
    for (const char* program : {"bin/welmo", "bin/welmo-cli"}) {
        const fs::path path = prefix.path() / program;
        EXPECT_TRUE(fs::is_regular_file(path)) << path;
        EXPECT_NE(fs::status(path).permissions() & fs::perms::owner_exec, fs::perms::none) << path;
    }
    // Both installed copies are compared with the source byte for byte. The check for an empty
    // source keeps two empty files from counting as equal.
    const std::string icon = readFile(test::sourceDir() / "src/welmo/assets/appicon.png");
    ASSERT_FALSE(icon.empty());
    EXPECT_EQ(readFile(prefix.path() / "share/welmo/assets/appicon.png"), icon);
    EXPECT_EQ(readFile(prefix.path() / "share/icons/hicolor/256x256/apps/welmo.png"), icon);

    const fs::path entry = prefix.path() / "share/applications/welmo.desktop";
    ASSERT_TRUE(fs::is_regular_file(entry));
    const auto valid = test::runCommand({"desktop-file-validate", entry.string()}, 30);
    EXPECT_EQ(valid.exitStatus, 0) << valid.out << valid.err;
    // The validator can exit with 0 and still print warnings or hints, so its output has to be
    // empty too.
    EXPECT_EQ(valid.out + valid.err, "") << "no hints either";
    const std::string text = readFile(entry);
    // The launcher finds the program on PATH and the icon by its theme name.
    EXPECT_NE(text.find("\nExec=welmo\n"), std::string::npos) << text;
    // The newlines on both sides demand the whole line: Icon=welmo.png would not match.
    EXPECT_NE(text.find("\nIcon=welmo\n"), std::string::npos) << text;
}

TEST_F(InstallTest, TheInstalledCliProbesAFile) {
    test::ClipSpec recipe = test::matroskaClip("ac3");
    recipe.duration = 0.5;
    const auto clip = test::makeClip(recipe);
    ASSERT_FALSE(clip.empty());
    const auto result = test::runCommand({(prefix.path() / "bin/welmo-cli").string(), "probe", clip.string()}, 60);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const auto report = nlohmann::json::parse(result.out);
    // The clip needs a new container, while its video can be copied.
    EXPECT_EQ(report["remux"], true);
    EXPECT_EQ(report["transcodeVideo"], false);
    EXPECT_EQ(report["input"]["container"], "mkv");
}

TEST_F(InstallTest, TheInstalledAppStartsWithItsIconAndEndsOnSigterm) {
    test::VirtualDisplay x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    // A desktop session has a bus; without one the media controls are missing, with a warning.
    test::DbusSession bus;
    test::ProcessOptions options;
    options.env = {{"HOME", home.path().string()},
                   {"TMPDIR", tmp.path().string()},
                   {"XDG_RUNTIME_DIR", runtime.path().string()},
                   {"QT_QPA_PLATFORM", "xcb"},
                   {"DISPLAY", x.display()},
                   {"QT_XCB_GL_INTEGRATION", "none"}};
    options.timeout = 60s;
    test::Process app(prefix.path() / "bin/welmo", options);
    const fs::path log = home.path() / ".config/welmo/welmo.log";
    // The wait also ends when the program exits, so a failed start is reported at once and not
    // after 30 s. The second running() tells the two endings apart.
    ASSERT_TRUE(app.waitFor([&] { return !app.running() || readFile(log).find("Temporary storage path: '") != std::string::npos; },
                            30s) &&
                app.running())
        << app.wait(1s).describe();

    const auto window = x.waitForWindow("Welmo", 30s);
    ASSERT_TRUE(window) << app.wait(1s).describe();
    // The window carries the application icon only when the installed asset was found and read.
    const auto sizes = windowIconSizes(x.display(), *window);
    ASSERT_FALSE(sizes.empty()) << "no _NET_WM_ICON on the main window";
    EXPECT_GT(sizes.front().first, 0);

    // The desktop entry the media controls point at names the installed icon.
    const std::string entry = readFile(home.path() / ".config/welmo/welmo.desktop");
    EXPECT_NE(entry.find("\nIcon=" + (prefix.path() / "share/welmo/assets/appicon.png").string() + "\n"),
              std::string::npos)
        << entry;

    app.signal(SIGTERM);
    const auto result = app.wait(30s);
    // An exit code, together with the log line below, shows that the signal was handled and the
    // program left by itself.
    EXPECT_EQ(result.exitCode, 1) << result.describe();
    const std::string written = readFile(log);
    for (const char* line : {"]: Platform: ", "]: Application: Welmo (", "]: Caught signal: SIGTERM\n"}) {
        EXPECT_NE(written.find(line), std::string::npos) << line << "\n" << written;
    }
    // Level names are padded to eight characters. These strings must match that exactly, since a
    // misspelt one would be absent from any log and the check would pass.
    for (const char* level : {"[WARNING ]", "[ERROR   ]", "[CRITICAL]"}) {
        EXPECT_EQ(written.find(level), std::string::npos) << written;
    }
}

}  // namespace
}  // namespace welmo
