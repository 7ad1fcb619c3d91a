#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/MediaFixtures.h"
#include "support/e2e/CastWorld.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakecast::FakeCastReceiver;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The user at the desk: the main window, its dialogs, and the log the application writes.
class Desk {
public:
    explicit Desk(test::CastWorld& world) : _world(world) {}

    void start() {
        _app = _world.startApp();
        ASSERT_TRUE(_world.waitForLog("Temporary storage path: '", 60s)) << _app->wait(1s).describe();
        const auto window = _world.display().waitForWindow("Welmo", 30s);
        ASSERT_TRUE(window) << _app->wait(1s).describe();
        _window = *window;
    }
    test::Process& app() { return *_app; }
    const std::string& window() const { return _window; }

    // Keys to the main window, starting on its first widget, the device list: back from wherever
    // the focus is (on no widget at all once a busy panel was disabled) to the last widget, then
    // on round to the first.
    void keys(std::vector<std::string> keys) {
        ASSERT_TRUE(_world.display().focus(_window));
        keys.insert(keys.begin(), {"shift+Tab", "Tab"});
        ASSERT_TRUE(_world.display().key(keys));
    }
    // Keys to the dialog titled `title`, once it shows.
    void answer(const std::string& title, const std::vector<std::string>& keys, std::chrono::milliseconds limit = 60s) {
        const auto dialog = _world.display().waitForWindow(title, limit);
        ASSERT_TRUE(dialog) << "no '" << title << "' dialog\n" << _world.log();
        ASSERT_TRUE(_world.display().focus(*dialog));
        if (!keys.empty()) {
            ASSERT_TRUE(_world.display().key(keys));
        }
    }
    // The next log line holding `text`, written after the last one waited for.
    void expectLog(const std::string& text, std::chrono::milliseconds limit = 30s) {
        const bool found = _world.waitForLog(text, limit, _mark);
        ASSERT_TRUE(found) << "no '" << text << "' in the log after byte " << _mark << ":\n" << _world.log().substr(_mark);
        _mark = _world.log().find(text, _mark) + text.size();
    }
    void mark() { _mark = _world.log().size(); }

private:
    test::CastWorld& _world;
    std::unique_ptr<test::Process> _app;
    std::string _window;
    std::size_t _mark = 0;
};


// At rest, before any stream: the player on the session bus names the application and shows
// its icon; the menu's Exit, reached with the keyboard, ends the run with 0 and removes its folder.
TEST(WindowRoadTest, AtRestTheBusPlayerIsThereAndExitEndsTheRun) {
    test::CastWorld world;
    if (!world.ok()) {
        GTEST_SKIP() << world.error();
    }
    Desk desk(world);
    ASSERT_NO_FATAL_FAILURE(desk.start());
    ASSERT_EQ(world.runFolders().size(), 1u);
    // The player registers on the overlay's own thread, shortly after the window shows.
    test::ProcessResult players;
    for (int attempt = 0; attempt < 50; ++attempt) {
        players = world.playerctl({"--list-all"});
        if (players.out == "welmo\n") {
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(players.out, "welmo\n") << players.describe();
    EXPECT_EQ(world.playerctl({"status"}).out, "Stopped\n");
    EXPECT_EQ(world.playerctl({"metadata", "xesam:title"}).out, "Welmo\n");
    const std::string art = world.playerctl({"metadata", "mpris:artUrl"}).out;
    EXPECT_THAT(art, HasSubstr("appicon.png")) << art;

    ASSERT_NO_FATAL_FAILURE(desk.keys({"alt+a", "x"}));
    const auto result = desk.app().wait(60s);
    EXPECT_EQ(result.exitCode, 0) << result.describe();
    EXPECT_TRUE(world.runFolders().empty());
    EXPECT_EQ(world.log().find("Caught signal"), std::string::npos);
}

}  // namespace
}  // namespace welmo
