#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/MediaFixtures.h"
#include "support/e2e/CastWorld.h"
#include "welmo/media/casting/cast/CastProtocol.h"

namespace welmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakecast::FakeCastReceiver;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using cast::NS_MEDIA;

using test::twoTracksWithSubtitles;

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

    // Keys to the main window, from the widget that has the focus.
    void keys(const std::vector<std::string>& keys) {
        ASSERT_TRUE(_world.display().focus(_window));
        ASSERT_TRUE(_world.display().key(keys));
    }
    // Keys to the main window, starting on its first widget once the focus went away (a panel
    // that was disabled or hidden takes it along): back to the last widget, then round to the first.
    void keysFromStart(std::vector<std::string> keys) {
        keys.insert(keys.begin(), {"shift+Tab", "Tab"});
        this->keys(keys);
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
    // Lines written by different threads, in whichever order they come: a state the interface
    // thread logs when it gets to it, and what a worker logs meanwhile. The mark moves past the
    // last of them.
    void expectLogs(const std::vector<std::string>& texts, std::chrono::milliseconds limit = 30s) {
        std::size_t end = _mark;
        for (const auto& text : texts) {
            const bool found = _world.waitForLog(text, limit, _mark);
            ASSERT_TRUE(found) << "no '" << text << "' in the log after byte " << _mark << ":\n"
                               << _world.log().substr(_mark);
            end = std::max(end, _world.log().find(text, _mark) + text.size());
        }
        _mark = end;
    }
    void mark() { _mark = _world.log().size(); }
    // Past the search button to the open button; the dialog takes a typed path, then the file is probed.
    void openVideo(const std::filesystem::path& file) {
        ASSERT_NO_FATAL_FAILURE(keysFromStart({"Tab", "Tab", "Tab", "space"}));
        ASSERT_NO_FATAL_FAILURE(answer("Open Video", {}));
        ASSERT_TRUE(_world.display().type(file.string()));
        ASSERT_TRUE(_world.display().key({"Return"}));
        ASSERT_NO_FATAL_FAILURE(expectLog("UiState=VideoProbe, "));
        ASSERT_NO_FATAL_FAILURE(expectLog("UiState=Idle, "));
    }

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

// One stream from the window, driven with the keyboard as a user without a mouse would, and
// checked from the outside: the log, what the TV received and fetched.
TEST(WindowRoadTest, StreamsAFileChosenInTheWindow) {
    test::CastWorld world;
    if (!world.ok()) {
        GTEST_SKIP() << world.error();
    }
    const auto clip = test::makeClip(twoTracksWithSubtitles());
    ASSERT_FALSE(clip.empty());
    auto& tv = world.receiver();
    Desk desk(world);
    ASSERT_NO_FATAL_FAILURE(desk.start());

    // The search button follows the device list.
    ASSERT_NO_FATAL_FAILURE(desk.keysFromStart({"Tab", "space"}));
    ASSERT_NO_FATAL_FAILURE(desk.expectLog("UiState=DeviceSearch, "));
    ASSERT_NO_FATAL_FAILURE(desk.expectLog("UiState=Idle, ", 30s));
    EXPECT_FALSE(world.display().hasWindow("Warning")) << "the TV was found";

    // The video, opened through the dialog.
    ASSERT_NO_FATAL_FAILURE(desk.openVideo(clip));

    // The second audio track, the embedded subtitles, and stream.
    ASSERT_NO_FATAL_FAILURE(desk.keysFromStart({"Tab", "Tab", "Tab", "Tab", "Down", "Tab", "Down", "Tab", "Tab", "space"}));
    ASSERT_NO_FATAL_FAILURE(desk.expectLogs({"UiState=Preprocessing, ", "Input file: container='mkv', "}));
    // The questions start on Cancel; OK is the other button.
    ASSERT_NO_FATAL_FAILURE(desk.answer("Media Processing", {"Tab", "space"}));
    ASSERT_NO_FATAL_FAILURE(desk.expectLogs({"UiState=AvProcessing, ", "Transcoding progress: 100% (Complete)"}, 120s));
    ASSERT_NO_FATAL_FAILURE(desk.answer("Streaming", {"Tab", "space"}));
    ASSERT_NO_FATAL_FAILURE(desk.expectLog("UiState=Connecting, "));
    ASSERT_NO_FATAL_FAILURE(desk.expectLog("UiState=Streaming, DeviceState=Connected, MediaState=Playing", 60s));

    const auto loads = tv.received(NS_MEDIA, "LOAD");
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_THAT(loads[0].at("media").at("contentId").get<std::string>(),
                StartsWith(std::string("http://") + test::CastWorld::DESK_ADDRESS + ":"));
    EXPECT_EQ(loads[0].at("activeTrackIds").size(), 1u) << loads[0].dump();
    EXPECT_EQ(loads[0].at("media").at("metadata").at("title"), clip.stem().string());
    const auto fetches = tv.fetches();
    ASSERT_EQ(fetches.size(), 2u);
    EXPECT_EQ(fetches[0].status, 206) << fetches[0].url;
    EXPECT_FALSE(fetches[0].range.empty());
    EXPECT_EQ(fetches[1].status, 200) << fetches[1].url;
    EXPECT_THAT(fetches[1].body, StartsWith("WEBVTT"));
    const std::string log = world.log();
    // The routes lie under the server's secret first segment: "/TOKEN/media/".
    const std::string contentId = loads[0].at("media").at("contentId").get<std::string>();
    const std::size_t pathStart = contentId.find('/', std::string("http://").size());
    const std::string routes = contentId.substr(pathStart, contentId.find("/media/") + 7 - pathStart);
    EXPECT_THAT(log, HasSubstr(std::string("]: ") + test::CastWorld::TV_ADDRESS + " - - \"GET " + routes + "movie/"));
    EXPECT_THAT(log, HasSubstr("\"GET " + routes + "subtitles/subtitles.vtt HTTP/1.1\" 200 "));
    test::TempDir dir;
    test::writeFile(dir / "fetched.mp4", fetches[0].body);
    const auto audio = test::streamsOfType(test::ffprobe(dir / "fetched.mp4"), "audio");
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0]["tags"].value("language", ""), "fra") << "the second track";

    // The playback strip: the focus is on play/pause once the stream plays, so Space pauses; in its
    // tab order come Disconnect, seek back, play/pause, stop and seek forward.
    ASSERT_NO_FATAL_FAILURE(desk.keys({"space"}));
    ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return tv.player().playerState == "PAUSED"; }, 10s)) << world.log();
    ASSERT_NO_FATAL_FAILURE(desk.expectLog("UiState=Streaming, DeviceState=Connected, MediaState=Paused"));
    ASSERT_NO_FATAL_FAILURE(desk.keys({"Tab", "Tab", "space"}));
    ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return !tv.received(NS_MEDIA, "SEEK").empty(); }, 10s)) << world.log();
    EXPECT_GT(tv.received(NS_MEDIA, "SEEK").front().value("currentTime", 0.0), 0.0);

    // The desktop's media controls reach the TV.
    EXPECT_EQ(world.playerctl({"metadata", "xesam:title"}).out, clip.stem().string() + "\n");
    ASSERT_EQ(world.playerctl({"play"}).exitCode, 0);
    ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return tv.player().playerState == "PLAYING"; }, 10s));
    ASSERT_NO_FATAL_FAILURE(desk.expectLog("UiState=Streaming, DeviceState=Connected, MediaState=Playing"));
    EXPECT_EQ(world.playerctl({"status"}).out, "Playing\n");
    ASSERT_EQ(world.playerctl({"pause"}).exitCode, 0);
    ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return tv.player().playerState == "PAUSED"; }, 10s));
    ASSERT_NO_FATAL_FAILURE(desk.expectLog("UiState=Streaming, DeviceState=Connected, MediaState=Paused"));

    // The TV drops off the network for a moment; the controller gets it back.
    tv.dropConnections();
    ASSERT_NO_FATAL_FAILURE(desk.expectLog("UiState=Streaming, DeviceState=Lost, "));
    ASSERT_NO_FATAL_FAILURE(desk.expectLog("UiState=Streaming, DeviceState=Connected, ", 30s));

    // Disconnect: the TV's application quits and the window is back at rest.
    ASSERT_NO_FATAL_FAILURE(desk.keys({"shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab", "space"}));
    ASSERT_NO_FATAL_FAILURE(desk.expectLog("UiState=Idle, DeviceState=Disconnected, "));
    EXPECT_TRUE(FakeCastReceiver::waitFor([&] { return !tv.player().appRunning; }, 10s)) << world.log();

    // Closing the window: status 0 and the run folder removed.
    ASSERT_NO_FATAL_FAILURE(desk.keys({"alt+a", "x"}));
    const auto result = desk.app().wait(60s);
    EXPECT_EQ(result.exitCode, 0) << result.describe();
    EXPECT_TRUE(world.runFolders().empty());
}

// SIGTERM while the copy is being made: status 1, the run cancelled and its partial copy gone.
TEST(WindowRoadTest, ASigtermDuringProcessingCancelsTheRun) {
    test::CastWorld world;
    if (!world.ok()) {
        GTEST_SKIP() << world.error();
    }
    const auto clip = test::makeClip(test::slowToProcess());
    ASSERT_FALSE(clip.empty());
    Desk desk(world);
    ASSERT_NO_FATAL_FAILURE(desk.start());
    ASSERT_NO_FATAL_FAILURE(desk.keysFromStart({"Tab", "space"}));
    ASSERT_NO_FATAL_FAILURE(desk.expectLog("UiState=Idle, ", 30s));
    ASSERT_NO_FATAL_FAILURE(desk.openVideo(clip));
    ASSERT_NO_FATAL_FAILURE(desk.keysFromStart({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "space"}));
    ASSERT_NO_FATAL_FAILURE(desk.answer("Media Processing", {"Tab", "space"}));
    ASSERT_NO_FATAL_FAILURE(desk.expectLog("Transcoding progress: 0% (Running)"));

    desk.app().signal(SIGTERM);
    const auto result = desk.app().wait(60s);
    EXPECT_EQ(result.exitCode, 1) << result.describe();
    const std::string log = world.log();
    EXPECT_THAT(log, HasSubstr("]: Caught signal: SIGTERM\n"));
    EXPECT_THAT(log, Not(HasSubstr("Transcoding progress: 100% (Complete)")));
    EXPECT_TRUE(world.runFolders().empty()) << "the partial copy went with the run folder";
    EXPECT_EQ(world.receiver().connectionsAccepted(), 0);
}

// A TV without an AC-3 decoder refuses a file that plays as it is: the window asks to convert the
// audio, and on Yes converts it alone and loads again, the video copied as it was.
TEST(WindowRoadTest, ATvWithoutAc3GetsTheAudioConvertedOnYes) {
    fakecast::FakeCastOptions options;
    options.refuseAc3 = true;
    test::CastWorld world(options);
    if (!world.ok()) {
        GTEST_SKIP() << world.error();
    }
    const auto clip = test::makeClip(test::smallClip(test::playableClip()));
    ASSERT_FALSE(clip.empty());
    auto& tv = world.receiver();
    Desk desk(world);
    ASSERT_NO_FATAL_FAILURE(desk.start());
    ASSERT_NO_FATAL_FAILURE(desk.keysFromStart({"Tab", "space"}));
    ASSERT_NO_FATAL_FAILURE(desk.expectLog("UiState=Idle, ", 30s));
    ASSERT_NO_FATAL_FAILURE(desk.openVideo(clip));
    ASSERT_NO_FATAL_FAILURE(desk.keysFromStart({"Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab", "space"}));
    ASSERT_NO_FATAL_FAILURE(desk.expectLog("UiState=Connecting, "));
    ASSERT_NO_FATAL_FAILURE(desk.expectLog("The receiver refused the AC-3 audio: "));
    // The question starts on No; Yes is the other button.
    ASSERT_NO_FATAL_FAILURE(desk.answer("Receiver Audio", {"Tab", "space"}));
    ASSERT_NO_FATAL_FAILURE(desk.expectLog("Transcoding progress: 100% (Complete)", 60s));
    ASSERT_NO_FATAL_FAILURE(desk.expectLog("UiState=Streaming, DeviceState=Connected, MediaState=Playing", 60s));

    EXPECT_EQ(tv.received(NS_MEDIA, "LOAD").size(), 2u);
    const auto fetches = tv.fetches();
    ASSERT_EQ(fetches.size(), 2u);
    test::TempDir dir;
    test::writeFile(dir / "fetched.mp4", fetches.back().body);
    const auto probe = test::ffprobe(dir / "fetched.mp4");
    const auto audio = test::streamsOfType(probe, "audio");
    ASSERT_EQ(audio.size(), 1u);
    EXPECT_EQ(audio[0]["codec_name"], "aac");
    EXPECT_EQ(test::streamsOfType(probe, "video").at(0)["codec_name"], "h264");
    EXPECT_FALSE(world.display().hasWindow("Error"));
}

// The desk's default route goes through a full-tunnel VPN and its name does not resolve: the TV
// is still handed URLs on the address it reaches the desk on, and nothing listens on the tunnel.
TEST(WindowRoadTest, StreamsToTheTvWhileAVpnHoldsTheDefaultRoute) {
    test::CastWorld world({}, test::CastWorld::DeskNetwork::FullTunnelVpn);
    if (!world.ok()) {
        GTEST_SKIP() << world.error();
    }
    const auto clip = test::makeClip(twoTracksWithSubtitles());
    ASSERT_FALSE(clip.empty());
    auto& tv = world.receiver();
    Desk desk(world);
    ASSERT_NO_FATAL_FAILURE(desk.start());
    ASSERT_NO_FATAL_FAILURE(desk.keysFromStart({"Tab", "space"}));
    ASSERT_NO_FATAL_FAILURE(desk.expectLog("UiState=DeviceSearch, "));
    ASSERT_NO_FATAL_FAILURE(desk.expectLog("UiState=Idle, ", 30s));
    ASSERT_NO_FATAL_FAILURE(desk.openVideo(clip));
    ASSERT_NO_FATAL_FAILURE(desk.keysFromStart({"Tab", "Tab", "Tab", "Tab", "Down", "Tab", "Down", "Tab", "Tab", "space"}));
    ASSERT_NO_FATAL_FAILURE(desk.answer("Media Processing", {"Tab", "space"}));
    ASSERT_NO_FATAL_FAILURE(desk.expectLogs({"UiState=AvProcessing, ", "Transcoding progress: 100% (Complete)"}, 120s));
    ASSERT_NO_FATAL_FAILURE(desk.answer("Streaming", {"Tab", "space"}));
    ASSERT_NO_FATAL_FAILURE(desk.expectLog("UiState=Streaming, DeviceState=Connected, MediaState=Playing", 60s));

    const auto loads = tv.received(NS_MEDIA, "LOAD");
    ASSERT_EQ(loads.size(), 1u);
    const auto& media = loads[0].at("media");
    const std::string origin = std::string("http://") + test::CastWorld::DESK_ADDRESS + ":";
    EXPECT_THAT(media.at("contentId").get<std::string>(), StartsWith(origin));
    EXPECT_THAT(media.at("tracks").at(0).at("trackContentId").get<std::string>(), StartsWith(origin));
    for (const auto& image : media.at("metadata").value("images", nlohmann::json::array())) {
        EXPECT_THAT(image.at("url").get<std::string>(), StartsWith(origin));
    }
    const auto fetches = tv.fetches();
    ASSERT_EQ(fetches.size(), 2u);
    EXPECT_EQ(fetches[0].status, 206) << fetches[0].url;
    EXPECT_EQ(fetches[1].status, 200) << fetches[1].url;
    const std::string url = media.at("contentId").get<std::string>();
    const int port = std::stoi(url.substr(origin.size()));
    EXPECT_TRUE(world.deskConnects(test::CastWorld::DESK_ADDRESS, port));
    EXPECT_FALSE(world.deskConnects(test::CastWorld::TUNNEL_ADDRESS, port)) << "nothing listens on the tunnel";

    ASSERT_NO_FATAL_FAILURE(desk.keys({"alt+a", "x"}));
    const auto result = desk.app().wait(60s);
    EXPECT_EQ(result.exitCode, 0) << result.describe();
}

}  // namespace
}  // namespace welmo
