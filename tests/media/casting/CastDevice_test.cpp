/*
 * Exercises CastDevice end to end against a fake receiver that speaks the cast protocol and
 * fetches media from a small local HTTP server. Tests drive the device with load and the controls,
 * then check two sides: what reached the receiver (its snapshot and logged messages) and what the
 * device reported back to a StatusRecorder. A device has to be connected before it can load, and
 * the recorder is attached before connecting. Since statuses and control effects arrive
 * asynchronously, they are polled with waitFor, whereas the receiver's player state is read
 * directly once load has returned.
 */
#include <gtest/gtest.h>

#include "support/fakecast/FakeCastReceiver.h"
#include "support/fakecast/StatusRecorder.h"
#include "support/fakecast/TinyHttpServer.h"
#include "welmo/media/casting/CastException.h"
#include "welmo/media/casting/cast/CastClient.h"
#include "welmo/media/casting/cast/CastProtocol.h"

namespace welmo::cast {
namespace {

using fakecast::FakeCastReceiver;
using nlohmann::json;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each TEST_F, so the server and recorder are not shared
// between tests. Cases looped inside one test do share them, while the receiver and device are
// created anew in each pass.
class CastDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The body size is checked later: a fetch with the range "bytes=0-" must bring back all
        // 100000 bytes.
        http.serve("/movie.mp4", std::string(100000, 'm'), "video/mp4");
        http.serve("/subtitles.vtt", "WEBVTT\n\n00:00.000 --> 00:01.000\nHello\n", "text/vtt");
        http.serve("/thumbnail.png", "png", "image/png");
    }

    // The recorder is attached before connect, so statuses that arrive during the connection are
    // recorded too. The 5 s passed here also limits how long a later load waits for the media
    // player to get ready.
    std::unique_ptr<CastDevice> connected(FakeCastReceiver& receiver) {
        auto device = std::make_unique<CastDevice>(receiver.deviceInfo());
        recorder.attach(*device);
        device->connect(5s);
        return device;
    }

    // Leaves autoplay at its default, which the tests count on: a request loaded unchanged is
    // expected to reach PLAYING. The URLs point into this fixture's server, so they hold only
    // while the fixture lives.
    LoadRequest request(bool withSubtitles) const {
        LoadRequest r;
        r.contentUrl = http.url("/movie.mp4");
        r.title = "Big Buck";
        r.thumbnailUrl = http.url("/thumbnail.png");
        if (withSubtitles) r.subtitlesUrl = http.url("/subtitles.vtt");
        return r;
    }

    // A device with the movie playing on the fake.
    std::unique_ptr<CastDevice> playing(FakeCastReceiver& receiver) {
        // load returning shows that the receiver plays, but the matching status may reach the
        // recorder later. Waiting for it here lets callers dereference lastMedia() at once. The
        // EXPECT does not abort on a time-out, so the device is returned even then.
        auto device = connected(receiver);
        device->load(request(false));
        EXPECT_TRUE(FakeCastReceiver::waitFor([&] { return recorder.lastPlayerStateIs(CastPlayerState::Playing); }));
        return device;
    }

    // Cast to int so that counts compare with plain literals such as 1 without a signed/unsigned
    // mismatch in the EXPECT macros.
    int received(const FakeCastReceiver& receiver, const char* ns, const char* type) const {
        return static_cast<int>(receiver.received(ns, type).size());
    }

    // Locals of a test body are destroyed before fixture members, so the server and the recorder
    // outlive the devices and receivers that use them.
    fakecast::TinyHttpServer http;
    fakecast::StatusRecorder recorder;
};

TEST_F(CastDeviceTest, LoadLaunchesTheMediaReceiverAndTheReceiverFetchesTheMovie) {
    FakeCastReceiver receiver;
    auto device = connected(receiver);
    device->load(request(true));

    const auto player = receiver.player();
    EXPECT_TRUE(player.appRunning);
    EXPECT_EQ(player.playerState, "PLAYING");
    // ASSERT rather than EXPECT, because the next line indexes the first LAUNCH and must not run
    // on an empty list.
    ASSERT_EQ(received(receiver, NS_RECEIVER, "LAUNCH"), 1);
    EXPECT_EQ(receiver.received(NS_RECEIVER, "LAUNCH")[0]["appId"], "CC1AD845");

    const auto fetches = receiver.fetches();
    // The movie comes first and the subtitles second. The thumbnail is not among the fetches; it
    // only shows up as a URL in the status.
    ASSERT_EQ(fetches.size(), 2u);
    EXPECT_EQ(fetches[0].url, http.url("/movie.mp4"));
    EXPECT_EQ(fetches[0].range, "bytes=0-");
    EXPECT_EQ(fetches[0].body.size(), 100000u);
    EXPECT_EQ(fetches[1].url, http.url("/subtitles.vtt"));
    // rfind with position 0 can match only at the start of the string, so a result of 0 means the
    // body begins with WEBVTT.
    EXPECT_EQ(fetches[1].body.rfind("WEBVTT", 0), 0u);

    // The receiver's own state was checked above without waiting; the device's view of it comes
    // through a status message and has to be waited for before lastMedia() is dereferenced.
    ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return recorder.lastPlayerStateIs(CastPlayerState::Playing); }));
    const auto last = *recorder.lastMedia();
    EXPECT_EQ(last.title, "Big Buck");
    EXPECT_EQ(last.contentId, http.url("/movie.mp4"));
    ASSERT_EQ(last.images.size(), 1u);
    EXPECT_EQ(last.images[0], http.url("/thumbnail.png"));
    EXPECT_EQ(last.duration, 60.0);
    EXPECT_TRUE(last.mediaSessionId.has_value());
    EXPECT_EQ(last.supportsPause, true);
    EXPECT_EQ(last.supportsSeek, true);
    EXPECT_EQ(last.supportsQueueNext, false);
}

TEST_F(CastDeviceTest, LoadCarriesTheSubtitleTrackActiveFromTheStartOnlyWhenGiven) {
    for (const bool withSubtitles : {true, false}) {
        SCOPED_TRACE(withSubtitles ? "with subtitles" : "without subtitles");
        FakeCastReceiver receiver;
        auto device = connected(receiver);
        LoadRequest r = request(withSubtitles);
        r.autoplay = withSubtitles;  // both values of autoplay on the way
        device->load(r);

        // The LOAD request as the receiver got it, so these checks cover the JSON on the wire
        // rather than the LoadRequest handed in.
        const json load = receiver.player().loadRequest;
        EXPECT_EQ(load["autoplay"], withSubtitles);
        EXPECT_EQ(load["media"]["contentId"], http.url("/movie.mp4"));
        EXPECT_EQ(load["media"]["contentType"], "video/mp4");
        EXPECT_EQ(load["media"]["metadata"]["title"], "Big Buck");
        EXPECT_EQ(load["media"]["metadata"]["images"][0]["url"], http.url("/thumbnail.png"));
        // With autoplay off the load still succeeds, but the player ends up PAUSED; load therefore
        // returns without insisting on PLAYING.
        EXPECT_EQ(receiver.player().playerState, withSubtitles ? "PLAYING" : "PAUSED");
        if (withSubtitles) {
            ASSERT_EQ(load["media"]["tracks"].size(), 1u);
            const json& track = load["media"]["tracks"][0];
            EXPECT_EQ(track["trackId"], 1);
            EXPECT_EQ(track["type"], "TEXT");
            EXPECT_EQ(track["subtype"], "SUBTITLES");
            EXPECT_EQ(track["trackContentType"], "text/vtt");
            EXPECT_EQ(track["trackContentId"], http.url("/subtitles.vtt"));
            // The active list refers to tracks by their trackId, so the 1 here has to match the
            // trackId checked above.
            EXPECT_EQ(load["activeTrackIds"], json::array({1}));
        } else {
            // Absence is tested with contains, since operator[] on a const json object must not be
            // given a missing key.
            EXPECT_FALSE(load["media"].contains("tracks"));
            EXPECT_FALSE(load.contains("activeTrackIds"));
        }
    }
}

TEST_F(CastDeviceTest, ControlsReachTheReceiverAndItsStatusesComeBack) {
    // One control per row: act runs it on a device that is already playing, and done is polled on
    // receiver snapshots until it holds. Stop and quit differ in what they leave behind: stop ends
    // the media session but keeps the application running, quit ends the application.
    struct Case {
        const char* name;
        std::function<void(CastDevice&)> act;
        std::function<bool(const FakeCastReceiver::PlayerSnapshot&)> done;
    };
    const std::vector<Case> cases = {
        {"pause", [](CastDevice& d) { d.pause(); }, [](const auto& p) { return p.playerState == "PAUSED"; }},
        {"play after pause",
         [](CastDevice& d) {
             d.pause();
             d.play();
         },
         [](const auto& p) { return p.playerState == "PLAYING"; }},
        {"seek", [](CastDevice& d) { d.seek(42.5); }, [](const auto& p) { return p.currentTime == 42.5; }},
        {"stop", [](CastDevice& d) { d.stop(); }, [](const auto& p) { return !p.mediaSessionId && p.appRunning; }},
        {"volume", [](CastDevice& d) { d.setVolume(0.25); }, [](const auto& p) { return p.volumeLevel == 0.25; }},
        {"mute", [](CastDevice& d) { d.setVolumeMuted(true); }, [](const auto& p) { return p.volumeMuted; }},
        {"quit", [](CastDevice& d) { d.quitApp(); }, [](const auto& p) { return !p.appRunning; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCastReceiver receiver;
        auto device = playing(receiver);
        c.act(*device);
        EXPECT_TRUE(FakeCastReceiver::waitFor([&] { return c.done(receiver.player()); }));
    }
}

TEST_F(CastDeviceTest, StatusesFollowThePlayerAndKeepTheMediaDescription) {
    FakeCastReceiver receiver;
    auto device = playing(receiver);

    device->setVolume(0.4);
    ASSERT_TRUE(FakeCastReceiver::waitFor([&] {
        // No receiver status may have been recorded yet, so the value is tested before it is read.
        // Once the wait succeeds, the lines below can dereference lastReceiver().
        auto last = recorder.lastReceiver();
        return last && last->volumeLevel == 0.4;
    }));
    EXPECT_EQ(recorder.lastReceiver()->displayName, "Default Media Receiver");
    EXPECT_EQ(recorder.lastReceiver()->appId, "CC1AD845");

    // These statuses leave the media description out; the client keeps it.
    receiver.setPosition(12.9);
    // The position was set just before, so the status announcing PAUSED is expected to carry 12.9
    // as well. In the other order, the wait below could end on a status with the old position.
    receiver.setPlayerState("PAUSED");
    ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return recorder.lastPlayerStateIs(CastPlayerState::Paused); }));
    const auto paused = *recorder.lastMedia();
    EXPECT_EQ(paused.currentTime, 12.9);
    EXPECT_EQ(paused.title, "Big Buck");
    EXPECT_EQ(paused.images.size(), 1u);
    EXPECT_EQ(paused.contentId, http.url("/movie.mp4"));

    // An IDLE player is expected to come with a reason, here FINISHED, which the device passes on
    // in its media status.
    receiver.setPlayerState("IDLE");
    ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return recorder.lastPlayerStateIs(CastPlayerState::Idle); }));
    EXPECT_EQ(recorder.lastMedia()->idleReason, "FINISHED");
}

TEST_F(CastDeviceTest, MediaControlsWithoutAMediaSessionSendNothing) {
    FakeCastReceiver receiver;
    // Never connected: the controls below must return without throwing, unlike load, which raises
    // in that state. They must not open a connection either, which the count of one at the end of
    // the test confirms.
    CastDevice unconnected(receiver.deviceInfo());
    unconnected.play();
    unconnected.setVolume(0.5);
    unconnected.quitApp();

    auto device = connected(receiver);
    // This device is connected but has loaded nothing, so there is no media session for these four
    // controls to address.
    device->play();
    device->pause();
    device->seek(3);
    device->stop();
    device->setVolume(0.5);  // the receiver's volume needs no media session
    // The volume was sent last on the same connection, so once it has landed, any message from the
    // earlier controls would have arrived too. Only then does counting zero messages prove
    // anything.
    ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return receiver.player().volumeLevel == 0.5; }));
    EXPECT_EQ(receiver.received(NS_MEDIA, "PLAY").size() + receiver.received(NS_MEDIA, "PAUSE").size() +
                  receiver.received(NS_MEDIA, "SEEK").size() + receiver.received(NS_MEDIA, "STOP").size(),
              0u);
    EXPECT_EQ(receiver.connectionsAccepted(), 1);
}

// The media finished, another sender took over (the application closed our connection), or the
// user ended the application on the TV: the session ends, controls do nothing, and the next load
// starts anew.
TEST_F(CastDeviceTest, AnEndedSessionTakesNoControlsUntilTheNextLoad) {
    const struct {
        const char* name;
        std::function<void(FakeCastReceiver&)> end;
        // The total number of LAUNCH messages after the second load, counting the one from
        // playing(). It stays 1 where the application still runs and is reused, and becomes 2
        // where it was stopped and has to be launched again.
        std::size_t launches;
    } cases[] = {
        {"media finished", [](FakeCastReceiver& r) { r.setPlayerState("IDLE"); }, 1},
        {"connection closed by the application", [](FakeCastReceiver& r) { r.closeAppConnections(); }, 1},
        {"application stopped", [](FakeCastReceiver& r) { r.stopApp(); }, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCastReceiver receiver;
        auto device = playing(receiver);
        c.end(receiver);
        // All three endings must look the same to the device's listener: a media status that says
        // Idle.
        ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return recorder.lastPlayerStateIs(CastPlayerState::Idle); }));

        device->pause();
        device->setVolume(0.7);  // in order after the pause, so the pause has been dropped once this lands
        ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return receiver.player().volumeLevel == 0.7; }));
        EXPECT_TRUE(receiver.received(NS_MEDIA, "PAUSE").empty());

        // The same device object loads again without a new connect, so the end of a session must
        // not cost it the connection to the receiver.
        device->load(request(false));
        EXPECT_EQ(receiver.player().playerState, "PLAYING");
        device->pause();
        EXPECT_TRUE(FakeCastReceiver::waitFor([&] { return receiver.player().playerState == "PAUSED"; }));
        EXPECT_EQ(receiver.received(NS_RECEIVER, "LAUNCH").size(), c.launches);
    }
}

TEST_F(CastDeviceTest, LoadFailuresRaiseWithTheReceiversReason) {
    std::uint16_t closedPort = 0;
    {
        // The server lives only in this block. It takes a free port, and once it is gone nothing
        // listens there, which gives the unreachable case its port.
        fakecast::TinyHttpServer gone;
        closedPort = static_cast<std::uint16_t>(std::stoi(gone.url("").substr(17)));
    }
    struct Case {
        const char* name;
        bool failLoad;
        std::string url;
        // Text that must appear somewhere in what(), next to the receiver's friendly name; the
        // whole message is not compared.
        const char* reason;
        // What the refusal carries as the receiver sent it.
        std::optional<std::int64_t> detailedErrorCode;
        std::optional<std::string> reasonText;
    };
    const std::vector<Case> cases = {
        {"refused", true, http.url("/movie.mp4"), "LOAD_FAILED (NOT_SUPPORTED)", std::nullopt, "NOT_SUPPORTED"},
        {"movie missing", false, http.url("/missing.mp4"),
         "LOAD_FAILED (error 104): the receiver cannot play the movie's format", 104, std::nullopt},
        // Nothing answers where the receiver was sent: this computer is out of its reach.
        {"computer unreachable", false, "http://127.0.0.1:" + std::to_string(closedPort) + "/movie.mp4",
         "LOAD_FAILED (error 103): the receiver could not fetch the movie: it could not reach this computer "
         "(a firewall or a VPN may be in the way)",
         103, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakecast::FakeCastOptions options;
        options.failLoad = c.failLoad;
        options.friendlyName = "Living Room";
        FakeCastReceiver receiver(options);
        auto device = connected(receiver);
        LoadRequest r = request(false);
        r.contentUrl = c.url;
        // LoadRefused is caught ahead of the general CastException, so a load that fails for
        // another reason lands in the second handler and fails the case with its message.
        try {
            device->load(r, 10s);
            ADD_FAILURE() << "load did not raise";
        } catch (const LoadRefused& e) {
            EXPECT_NE(std::string(e.what()).find("Living Room"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
            // Compared as optionals, so a row with nullopt requires that the value is absent: the
            // outright refusal has a reason but no code, the two fetch failures a code but no
            // reason.
            EXPECT_EQ(e.detailedErrorCode(), c.detailedErrorCode);
            EXPECT_EQ(e.reason(), c.reasonText);
        } catch (const CastException& e) {
            ADD_FAILURE() << "not raised as a refusal: " << e.what();
        }
    }
}

// Real receivers list a launched application for seconds before it takes connections: listed
// without namespaces, it answers a CONNECT with CLOSE. The load waits for the status that lists it
// ready, and a receiver whose player never gets ready within the ready time-out is given up.
TEST_F(CastDeviceTest, ALoadWaitsForAMediaReceiverThatStartsSlowly) {
    fakecast::FakeCastOptions options;
    // Well under the 5 s ready time that connected() sets, so this load has to succeed, only
    // later.
    options.appStartDelay = 1500ms;
    FakeCastReceiver receiver(options);
    auto device = connected(receiver);
    device->load(request(true), 20s);
    EXPECT_EQ(receiver.player().playerState, "PLAYING");
    // One LOAD and one LAUNCH show that the device waited for readiness instead of sending either
    // again.
    EXPECT_EQ(receiver.received(NS_MEDIA, "LOAD").size(), 1u);
    EXPECT_EQ(receiver.received(NS_RECEIVER, "LAUNCH").size(), 1u);
    device->pause();
    EXPECT_TRUE(FakeCastReceiver::waitFor([&] { return receiver.player().playerState == "PAUSED"; }));

    // A sender that connects while the application still starts waits for it as well, and picks
    // up the media session once the application takes connections.
    fakecast::FakeCastOptions slower;
    slower.appStartDelay = 1500ms;
    FakeCastReceiver starting(slower);
    fakecast::StatusRecorder early;
    CastDevice launcher(starting.deviceInfo());
    launcher.connect(5s);
    // load blocks until the player has started, so it runs on its own thread while the joiner
    // connects. An exception leaving the thread function would terminate the program, so
    // EXPECT_NO_THROW turns it into a test failure.
    std::thread launch([&] { EXPECT_NO_THROW(launcher.load(request(false), 20s)); });
    // The application already counts as running while it is still starting, so the joiner connects
    // within the start delay.
    ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return starting.player().appRunning; }));
    CastDevice joiner(starting.deviceInfo());
    early.attach(joiner);
    joiner.connect(5s);
    launch.join();
    ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return early.lastPlayerStateIs(CastPlayerState::Playing); }, 10s));
    // While it waits for the application, the joiner must not report an Idle that its listener
    // would take for an ended session.
    for (const auto& m : early.media()) EXPECT_NE(m.playerState, CastPlayerState::Idle);
}

TEST_F(CastDeviceTest, AMediaReceiverThatDoesNotGetReadyInTheReadyTimeRaises) {
    fakecast::FakeCastOptions options;
    options.appStartDelay = 10s;
    FakeCastReceiver receiver(options);
    auto device = std::make_unique<CastDevice>(receiver.deviceInfo());
    // Connects by hand because connected() fixes the time at 5 s. The 500 ms given here reappears
    // as "within 0.5 s" in the load's error, although load itself is allowed 20 s.
    device->connect(500ms);
    try {
        device->load(request(false), 20s);
        ADD_FAILURE() << "load did not raise";
    } catch (const CastException& e) {
        EXPECT_NE(std::string(e.what()).find("did not get its media player ready within 0.5 s"), std::string::npos)
            << e.what();
        EXPECT_FALSE(dynamic_cast<const LoadRefused*>(&e)) << "the receiver refused nothing";
    }
    // The wait for readiness comes before LOAD is sent, so giving up there leaves the receiver
    // without any LOAD.
    EXPECT_TRUE(receiver.received(NS_MEDIA, "LOAD").empty());
}

TEST_F(CastDeviceTest, ALoadThatDoesNotStartInTimeRaises) {
    fakecast::FakeCastOptions options;
    // Ten times the 300 ms that load gets below. The application itself starts without a set
    // delay, so it is the load's own time-out that ends the wait, with a message different from
    // the readiness one.
    options.loadDelay = 3s;
    FakeCastReceiver receiver(options);
    auto device = connected(receiver);
    try {
        device->load(request(false), 300ms);
        ADD_FAILURE() << "load did not raise";
    } catch (const CastException& e) {
        EXPECT_NE(std::string(e.what()).find("did not start the media within 0.3 s"), std::string::npos) << e.what();
        EXPECT_FALSE(dynamic_cast<const LoadRefused*>(&e)) << "the receiver refused nothing";
    }
    // The channel is still usable.
    device->setVolume(0.2);
    EXPECT_TRUE(FakeCastReceiver::waitFor([&] { return receiver.player().volumeLevel == 0.2; }));
}

TEST_F(CastDeviceTest, LoadWithoutAConnectionRaises) {
    FakeCastReceiver receiver;
    CastDevice device(receiver.deviceInfo());
    // load reports its outcome by returning or raising, so a missing connection raises here,
    // whereas the controls quietly do nothing.
    EXPECT_THROW(device.load(request(false), 1s), CastException);
}

TEST_F(CastDeviceTest, AMediaSessionAlreadyPlayingIsPickedUpOnConnect) {
    FakeCastReceiver receiver;
    auto first = playing(receiver);
    const auto sessionId = recorder.lastMedia()->mediaSessionId;

    // A recorder of its own keeps the second sender's statuses apart from the first's, so a
    // Playing seen here can only have come through the second device.
    fakecast::StatusRecorder second;
    CastDevice other(receiver.deviceInfo());
    second.attach(other);
    other.connect(5s);
    ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return second.lastPlayerStateIs(CastPlayerState::Playing); }));
    EXPECT_EQ(second.lastMedia()->mediaSessionId, sessionId);
    EXPECT_EQ(second.lastMedia()->title, "Big Buck");
    // The second sender pauses and the first sender's recorder must see it: both share one media
    // session, and its statuses reach both. That needs the first device to stay alive to the end
    // of the test.
    other.pause();
    EXPECT_TRUE(FakeCastReceiver::waitFor([&] { return recorder.lastPlayerStateIs(CastPlayerState::Paused); }));
}

}  // namespace
}  // namespace welmo::cast


