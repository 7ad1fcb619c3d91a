/*
 * Checks the MPRIS overlay mostly from the outside: cast state is fed to a controller, and
 * playerctl, dbus-send or a D-Bus proxy reads the result or sends commands back. A base fixture
 * wires controller, cast events and overlay together and runs the overlay loop on its own thread,
 * so state changes are polled for with a limit instead of being read once. A derived fixture adds
 * a fake receiver found through a fake mDNS responder, which lets commands be followed from the
 * bus to the messages the receiver gets. The time and name conversions are tested directly, and
 * the last test runs the overlay with no bus to reach.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <sdbus-c++/sdbus-c++.h>

#include "support/DbusSession.h"
#include "support/Files.h"
#include "support/fakecast/FakeCastReceiver.h"
#include "support/fakecast/FakeMdnsResponder.h"
#include "support/Process.h"
#include "welmo/interface/overlay/MediaOverlay.h"
#include "welmo/interface/overlay/mpris/MprisTime.h"
#include "welmo/media/casting/CastController.h"
#include "welmo/media/casting/cast/CastProtocol.h"
#include "welmo/media/session/MediaQueue.h"
#include "welmo/settings/Settings.h"
#include "welmo/utils/ResourceProvider.h"

namespace welmo {
namespace {

using namespace std::chrono_literals;
using test::ProcessOptions;
using test::runProcess;

// The tests name MediaOverlayMpris directly, so the build stops here if the application's
// MediaOverlay is another type.
static_assert(std::is_same_v<MediaOverlay, MediaOverlayMpris>);

using test::readFile;
using cast::NS_MEDIA;
using cast::NS_RECEIVER;

// playerctl's answer, without the trailing line feed.
std::string playerctl(std::vector<std::string> args) {
    ProcessOptions options;
    options.args = {"--player=welmo"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.timeout = 10s;
    // Only standard output is kept: the exit code and error text are dropped, so a command that
    // fails without printing anything comes back as an empty string.
    auto result = runProcess("/usr/bin/playerctl", options);
    std::string out = result.out;
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// The overlay published on a private bus, with real settings in a scratch home and a controller
// without a device. The loop runs on its own thread as in the application.
class MprisOverlayTest : public ::testing::Test {
protected:
    // The members home and bus exist before this body runs, so HOME can point at the scratch
    // folder before Settings is created, and the private bus is there before the overlay is.
    MprisOverlayTest() {
        ::setenv("HOME", home.path().c_str(), 1);
        resources = std::make_unique<ResourceProvider>("welmo");
        settings = std::make_unique<Settings>(*resources, settingsEvents);
        controller = std::make_unique<CastController>(*settings, castEvents);
        overlay = std::make_unique<MediaOverlayMpris>(*settings, *controller);
        // Registered before the loop thread starts, so reports made by a test body find the
        // overlay listening.
        castEvents.registerListener(overlay.get(), [this](const CastState& s) { overlay->onCastEvent(s); });
        loop = std::thread([this] { overlay->run(); });
    }
    // The controller goes before the overlay: its device thread reports statuses until it is
    // joined, and each report reaches the overlay.
    ~MprisOverlayTest() override {
        // The loop has to end before the join can return, and the thread must be joined because
        // destroying a joinable std::thread terminates the program.
        overlay->stop();
        loop.join();
        castEvents.unregisterListener(overlay.get());
        // Members are destroyed in reverse order of declaration, which would take the overlay
        // first; the explicit reset turns that round.
        controller.reset();
    }

    // Waits, bounded, until playerctl answers `expected`.
    ::testing::AssertionResult answers(std::vector<std::string> args, const std::string& expected) {
        std::string last;
        // Up to 50 tries with 100 ms between them, so about 5 s plus the time playerctl itself
        // takes. The last answer is kept for the failure message.
        for (int i = 0; i < 50; ++i) {
            last = playerctl(args);
            if (last == expected) {
                return ::testing::AssertionSuccess();
            }
            std::this_thread::sleep_for(100ms);
        }
        return ::testing::AssertionFailure() << "playerctl answered '" << last << "', expected '" << expected << "'";
    }

    // The order of these members matters: the observers, resources and settings are referred to by
    // the controller and the overlay, so they are declared earlier and outlive them.
    test::ScratchDir home{"welmo-home-"};
    test::DbusSession bus;
    SettingsEventObserver settingsEvents;
    CastEventObserver castEvents;
    std::unique_ptr<ResourceProvider> resources;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<CastController> controller;
    std::unique_ptr<MediaOverlayMpris> overlay;
    std::thread loop;
};

TEST(MprisTime, ConvertsBetweenSecondsAndMicroseconds) {
    EXPECT_EQ(castTimeToMprisTime(Seconds(3)), 3'000'000);
    // Fractions of a second are cut off, not rounded: 2,999,999 microseconds give 2 seconds, and
    // 61.5 seconds give 61.
    EXPECT_EQ(mprisTimeToCastTime(2'999'999).value(), 2);
    EXPECT_EQ(mprisTimeToCastTime(61'500'000).value(), 61);
}

TEST(MprisService, SanitizesTrackNamesIntoObjectPathElements) {
    EXPECT_EQ(MprisService::sanitizeName("Big Buck Bunny"), "Big_Buck_Bunny");
    // Each byte that is not allowed becomes one underscore. The é takes two bytes in UTF-8 and
    // "/../" takes four, which makes the six underscores.
    EXPECT_EQ(MprisService::sanitizeName("Café/../x"), "Caf______x");
    // A D-Bus object path may not hold an empty element, so an empty title still needs one
    // character.
    EXPECT_EQ(MprisService::sanitizeName(""), "_");
    EXPECT_EQ(MprisService::enforceLength(std::string(300, 'a')).size(), MprisService::MAX_NAME_LENGTH);
}

TEST_F(MprisOverlayTest, WritesTheDesktopEntryAtStart) {
    EXPECT_EQ(readFile(home.path() / ".config/welmo/welmo.desktop"),
              "[Desktop Entry]\nEncoding=UTF-8\nName=Welmo\nIcon=" + settings->appIconPath().string() + "\n");
    ASSERT_TRUE(settings->appIconPath().is_absolute());
}

TEST_F(MprisOverlayTest, WithoutADeviceIsStoppedAndTitledWelmo) {
    ASSERT_TRUE(overlay->isPublished());
    EXPECT_TRUE(answers({"status"}, "Stopped"));
    EXPECT_EQ(playerctl({"metadata", "--format", "{{mpris:trackid}}|{{xesam:title}}|{{mpris:length}}|{{position}}"}),
              "'/track/Welmo'|Welmo|0|0");
    EXPECT_EQ(playerctl({"metadata", "mpris:artUrl"}), settings->appIconPath().string());
}

TEST_F(MprisOverlayTest, FollowsTheCastStateAndMarksALostConnection) {
    cast::ConnectionStatus connected{CastConnectionState::Connected};
    // The status callbacks are called by hand, standing in for the device thread, so no receiver
    // is needed.
    controller->onConnectionStatus(connected);
    cast::MediaStatus media;
    // MPRIS knows only Playing, Paused and Stopped; buffering is expected to show as Playing.
    media.playerState = CastPlayerState::Buffering;
    media.title = "Big Buck Bunny";
    media.duration = 596.4;
    media.currentTime = 12.0;
    media.images = {"http://192.0.2.1/thumb.png"};
    media.supportsPause = true;
    controller->onMediaStatus(media);

    EXPECT_TRUE(answers({"status"}, "Playing"));
    // The length is cut to whole seconds before it is converted: 596.4 s becomes 596 s, or
    // 596,000,000 microseconds. The spaces of the title become underscores in the track id.
    EXPECT_EQ(playerctl({"metadata", "--format", "{{xesam:title}}|{{mpris:length}}|{{mpris:artUrl}}|{{mpris:trackid}}"}),
              "Big Buck Bunny|596000000|http://192.0.2.1/thumb.png|'/track/Big_Buck_Bunny'");

    cast::ConnectionStatus lost{CastConnectionState::Lost};
    controller->onConnectionStatus(lost);
    EXPECT_TRUE(answers({"metadata", "xesam:title"}, "[Connection Lost] Big Buck Bunny"));
}

TEST_F(MprisOverlayTest, AnnouncesChangesToFollowingClients) {
    ProcessOptions options;
    options.args = {"--player=welmo", "--follow", "metadata", "xesam:title"};
    options.timeout = 20s;
    test::Process follower("/usr/bin/playerctl", options);
    // Waiting for the first title proves that the follower is attached before the change is made;
    // otherwise it could start late and print the new title as its initial one.
    ASSERT_TRUE(follower.waitFor([&] { return follower.out().find("Welmo") != std::string::npos; }, 10s)) << follower.err();

    cast::MediaStatus media;
    media.playerState = CastPlayerState::Playing;
    media.title = "Second Title";
    controller->onMediaStatus(media);
    EXPECT_TRUE(follower.waitFor([&] { return follower.out().find("Second Title") != std::string::npos; }, 10s))
        << follower.out();
}

TEST_F(MprisOverlayTest, IgnoresRequestsThatHaveNoMeaningForACast) {
    for (const auto& command : std::vector<std::vector<std::string>>{
             {"next"}, {"previous"}, {"shuffle", "On"}, {"loop", "Track"}, {"volume", "1.7"}, {"play"}, {"stop"}}) {
        playerctl(command);
    }
    EXPECT_TRUE(answers({"status"}, "Stopped"));
    EXPECT_EQ(playerctl({"shuffle"}), "Off");
    EXPECT_EQ(playerctl({"loop"}), "None");
    EXPECT_EQ(playerctl({"volume"}), "1.000000");
}

// CanGoNext or CanGoPrevious as a D-Bus client reads it.
bool playerCan(const std::string& property) {
    // Each call opens its own connection and proxy, so the value comes from the service and not
    // from something an earlier call left behind.
    auto bus = sdbus::createSessionBusConnection();
    auto player = sdbus::createProxy(*bus, "org.mpris.MediaPlayer2.welmo", MprisService::OBJECT_PATH);
    return player->getProperty(property).onInterface(MprisService::PLAYER_INTERFACE).get<bool>();
}

TEST_F(MprisOverlayTest, NextAndPreviousMoveInTheQueueAndTheTitleNamesTheEntry) {
    MediaQueue queue;
    queue.add({"/videos/Show 1.mkv", "/videos/Show 2.mkv", "/videos/Show 3.mkv"});
    std::vector<std::size_t> chosen;
    std::mutex mutex;
    queue.setOnSelected([&](std::size_t index) {
        // The callback may run on a thread other than the test's, so both it and the check below
        // take the lock.
        std::lock_guard lock(mutex);
        chosen.push_back(index);
    });
    overlay->setQueue(&queue);
    EXPECT_TRUE(answers({"status"}, "Stopped"));
    EXPECT_TRUE(playerCan("CanGoNext"));
    EXPECT_FALSE(playerCan("CanGoPrevious"));

    playerctl({"next"});
    playerctl({"next"});
    // The queue starts at index 0, so two steps forward reach index 2, the last of three entries:
    // next is no longer possible and previous is.
    EXPECT_EQ(queue.current(), 2u);
    EXPECT_FALSE(playerCan("CanGoNext"));
    EXPECT_TRUE(playerCan("CanGoPrevious"));
    playerctl({"previous"});
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(chosen, (std::vector<std::size_t>{1, 2, 1}));
    }

    // The media playing is named with its place in the queue.
    cast::ConnectionStatus connected{CastConnectionState::Connected};
    controller->onConnectionStatus(connected);
    cast::MediaStatus media;
    media.playerState = CastPlayerState::Playing;
    media.title = "Show 2";
    controller->onMediaStatus(media);
    // The place is counted from one: after the step back the current index is 1, shown as 2/3.
    EXPECT_TRUE(answers({"metadata", "xesam:title"}, "2/3 Show 2"));
    // The queue is local to this test while the overlay belongs to the fixture, so it is detached
    // before it goes out of scope.
    overlay->setQueue(nullptr);
    EXPECT_TRUE(answers({"metadata", "xesam:title"}, "Show 2"));
    EXPECT_FALSE(playerCan("CanGoNext"));
}

// The overlay bound to a controller that streams to the fake receiver.
class MprisOverlayReceiverTest : public MprisOverlayTest {
protected:
    static fakecast::FakeCastReceiver::Options receiverOptions() {
        fakecast::FakeCastReceiver::Options options;
        options.friendlyName = "Living Room";
        // The URLs streamed below are not meant to be served, so the receiver must not try to
        // fetch them.
        options.fetchMedia = false;
        return options;
    }

    void SetUp() override {
        // The device is announced before the controller searches, and the name passed to connect
        // must match the friendly name in the receiver's options.
        responder.addDevice(fakecast::announcementOf(receiver));
        controller->setDiscoveryOptions(responder.discoveryOptions(3s));
        controller->connect("Living Room");
        // Nothing here waits for the connection or the load; the tests poll until the state they
        // need has arrived.
        controller->stream({.movieUrl = "http://127.0.0.1:1/media/movie/movie.mp4",
                            .thumbnailUrl = "http://127.0.0.1:1/media/thumbnail/appicon.png",
                            .title = "Big Buck Bunny"});
    }

    std::size_t received(const char* ns, const std::string& type) const { return receiver.received(ns, type).size(); }

    fakecast::FakeCastReceiver receiver{receiverOptions()};
    fakecast::FakeMdnsResponder responder{fakecast::FakeMdnsResponder::Options{}};
};

TEST_F(MprisOverlayReceiverTest, ShowsWhatTheReceiverPlays) {
    EXPECT_TRUE(answers({"status"}, "Playing"));
    EXPECT_EQ(playerctl({"metadata", "--format", "{{xesam:title}}|{{xesam:artist}}|{{mpris:length}}|{{mpris:artUrl}}"}),
              "Big Buck Bunny|Living Room|60000000|http://127.0.0.1:1/media/thumbnail/appicon.png");
    receiver.setPlayerState("BUFFERING");
    EXPECT_TRUE(answers({"status"}, "Playing"));
    receiver.setPlayerState("PAUSED");
    EXPECT_TRUE(answers({"status"}, "Paused"));
}

TEST_F(MprisOverlayReceiverTest, CommandsReachTheReceiver) {
    using fakecast::FakeCastReceiver;
    struct Case {
        std::vector<std::string> command;
        const char* ns;
        const char* type;
    };
    // The order counts: play-pause is expected to send PAUSE only because play comes just before
    // it, and stop is last because the other commands need media that is loaded.
    const Case cases[] = {
        {{"pause"}, NS_MEDIA, "PAUSE"},
        {{"play"}, NS_MEDIA, "PLAY"},
        {{"play-pause"}, NS_MEDIA, "PAUSE"},
        {{"volume", "0.4"}, NS_RECEIVER, "SET_VOLUME"},
        {{"position", "5-"}, NS_MEDIA, "SEEK"},  // relative
        {{"position", "61.5"}, NS_MEDIA, "SEEK"},
        {{"stop"}, NS_MEDIA, "STOP"},
    };
    for (const auto& c : cases) {
        const std::size_t before = received(c.ns, c.type);
        if (c.command.front() == "play-pause") {
            // The toggle depends on the current state, so the overlay must show Playing again
            // first; while still paused it would be asked to play.
            ASSERT_TRUE(answers({"status"}, "Playing"));
        }
        playerctl(c.command);
        // Compared with the count taken before the command, since a type can come up twice: the
        // second SEEK needs a count above the one the first left.
        EXPECT_TRUE(FakeCastReceiver::waitFor([&] { return received(c.ns, c.type) > before; }, 5s)) << c.command.front();
    }
    // The last seek asked for 61.5 s and arrives as 61, the fraction being cut off on the way. The
    // default of -1 makes a message without the field fail.
    EXPECT_EQ(receiver.received(NS_MEDIA, "SEEK").back().value("currentTime", -1.0), 61.0);
    EXPECT_NEAR(receiver.player().volumeLevel, 0.4, 1e-9);

    playerctl({"volume", "1.7"});  // limited to the range MPRIS allows
    EXPECT_TRUE(FakeCastReceiver::waitFor([&] { return receiver.player().volumeLevel == 1.0; }, 5s));
}

TEST_F(MprisOverlayReceiverTest, QuitEndsTheReceiverAppButKeepsTheConnection) {
    ProcessOptions options;
    options.args = {"--dest=org.mpris.MediaPlayer2.welmo", "--print-reply", "/org/mpris/MediaPlayer2",
                    "org.mpris.MediaPlayer2.Quit"};
    // The lambda puts --session in front of the other arguments. With --print-reply dbus-send
    // waits for the answer, so its exit code tells whether the call succeeded.
    auto reply = runProcess("/usr/bin/dbus-send", [&] {
        options.args.insert(options.args.begin(), "--session");
        return options;
    }());
    EXPECT_EQ(reply.exitCode, 0) << reply.describe();
    // A STOP in the receiver namespace ends the application on the TV, unlike the media STOP,
    // which ends only the playback.
    EXPECT_TRUE(fakecast::FakeCastReceiver::waitFor([&] { return received(NS_RECEIVER, "STOP") == 1; }, 5s));
    EXPECT_GT(receiver.openConnections(), 0);
    EXPECT_TRUE(controller->isConnected());
}

TEST(MprisOverlayWithoutBus, StartsAndRunReturnsWithAWarning) {
    test::ScratchDir home{"welmo-home-"};
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/welmo-bus", 1);
    ResourceProvider resources("welmo");
    SettingsEventObserver settingsEvents;
    CastEventObserver castEvents;
    Settings settings(resources, settingsEvents);
    CastController controller(settings, castEvents);
    MediaOverlayMpris overlay(settings, controller);
    EXPECT_FALSE(overlay.isPublished());
    // Called on the test's own thread, with no loop thread and no stop, so the test would hang
    // here if run blocked.
    overlay.run();  // returns at once
    overlay.onCastEvent(controller.castState());
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace welmo
