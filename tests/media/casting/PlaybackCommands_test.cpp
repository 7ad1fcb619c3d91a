/*
 * Runs PlaybackCommands through a CastController against a fake receiver and checks which messages
 * arrive there. The fixture announces the fake through a fake mDNS responder and connects;
 * stream() then loads a movie for the tests that need one. Commands take time to arrive, so a test
 * notes the count of a message type, issues the command and polls until the count has grown before
 * it reads the payload.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fakecast/FakeCastReceiver.h"
#include "support/fakecast/FakeMdnsResponder.h"
#include "welmo/media/casting/CastController.h"
#include "welmo/media/casting/PlaybackCommands.h"
#include "welmo/media/casting/cast/CastProtocol.h"

namespace welmo {
namespace {

using namespace std::chrono_literals;
using cast::NS_MEDIA;
using cast::NS_RECEIVER;
using fakecast::FakeCastReceiver;
using fakecast::FakeMdnsResponder;
using nlohmann::json;

// The commands over a controller set up with the fake receiver.
class PlaybackCommandsTest : public ::testing::Test {
protected:
    // Given to both the fake receiver and connect(), which must agree for the device to be found.
    static constexpr const char* NAME = "Fake TV";

    // The device is announced before the controller connects, so that the search can find it.
    // Nothing is loaded yet.
    void SetUp() override {
        _responder.addDevice(fakecast::announcementOf(_receiver));
        _controller = std::make_unique<CastController>("Welmo", _observer, _responder.discoveryOptions(3s));
        _commands = std::make_unique<PlaybackCommands>(*_controller);
        _controller->connect(NAME);
    }

    // A failed ASSERT leaves only this helper, not the test that called it. No test serves the
    // movie address; the fake runs with fetchMedia switched off.
    void stream() {
        _controller->stream({.movieUrl = "http://127.0.0.1:1/media/movie/movie.mp4"});
        ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return media().isPlaying(); }));
    }

    CastMediaState media() const { return _controller->castStateSnapshot().mediaState; }
    std::size_t received(const char* ns, const std::string& type) const { return _receiver.received(ns, type).size(); }

    static FakeCastReceiver::Options receiverOptions() {
        FakeCastReceiver::Options options;
        options.friendlyName = NAME;
        options.fetchMedia = false;
        return options;
    }

    // Members are destroyed in reverse order: the commands go before the controller they use, and
    // the controller before its observer, the responder and the receiver.
    FakeCastReceiver _receiver{receiverOptions()};
    FakeMdnsResponder _responder{FakeMdnsResponder::Options{}};
    CastEventObserver _observer;
    std::unique_ptr<CastController> _controller;
    std::unique_ptr<PlaybackCommands> _commands;
};

CastMediaState shown(CastPlayerState playerState, VolumeLevel level = 1.0, bool muted = false) {
    CastMediaState media;
    media.playerState = playerState;
    media.volumeLevel = level;
    media.volumeMuted = muted;
    return media;
}

// Each decision is taken on the state the caller shows, whatever the receiver reports meanwhile.
TEST_F(PlaybackCommandsTest, DecideOnTheStateShownAndLimitTheVolume) {
    stream();
    using P = CastPlayerState;
    // STOP stays last, because it ends the media that the PLAY, PAUSE and SEEK cases need. A seek
    // to 61500 ms is sent as 61 s, and volumes are limited at both ends: 95 % plus 10 gives 1.0,
    // and 4 % minus 10 gives 0.0.
    const struct {
        const char* name;
        std::function<void(PlaybackCommands&)> command;
        const char* ns;
        const char* type;
        // Left empty where the message type says enough; it is tested before the call, since
        // calling an empty std::function throws.
        std::function<bool(const json&)> check;
    } cases[] = {
        {"play/pause while playing", [](PlaybackCommands& c) { c.playOrPause(shown(P::Playing)); }, NS_MEDIA, "PAUSE"},
        {"play/pause while buffering", [](PlaybackCommands& c) { c.playOrPause(shown(P::Buffering)); }, NS_MEDIA,
         "PAUSE"},
        {"play/pause while paused", [](PlaybackCommands& c) { c.playOrPause(shown(P::Paused)); }, NS_MEDIA, "PLAY"},
        {"play/pause while idle", [](PlaybackCommands& c) { c.playOrPause(shown(P::Idle)); }, NS_MEDIA, "PLAY"},
        {"seek", [](PlaybackCommands& c) { c.seek(Milliseconds(61500)); }, NS_MEDIA, "SEEK",
         [](const json& p) { return p.at("currentTime") == 61; }},
        {"mute", [](PlaybackCommands& c) { c.toggleMute(shown(P::Playing, 1.0, false)); }, NS_RECEIVER, "SET_VOLUME",
         [](const json& p) { return p.at("volume").at("muted") == true; }},
        {"unmute", [](PlaybackCommands& c) { c.toggleMute(shown(P::Playing, 1.0, true)); }, NS_RECEIVER, "SET_VOLUME",
         [](const json& p) { return p.at("volume").at("muted") == false; }},
        {"volume above the range", [](PlaybackCommands& c) { c.setVolume(1.7); }, NS_RECEIVER, "SET_VOLUME",
         [](const json& p) { return p.at("volume").at("level") == 1.0; }},
        {"volume below the range", [](PlaybackCommands& c) { c.setVolume(-0.2); }, NS_RECEIVER, "SET_VOLUME",
         [](const json& p) { return p.at("volume").at("level") == 0.0; }},
        {"volume up at the top", [](PlaybackCommands& c) { c.stepVolume(shown(P::Playing, 0.95), 10); }, NS_RECEIVER,
         "SET_VOLUME", [](const json& p) { return p.at("volume").at("level") == 1.0; }},
        {"volume down at the bottom", [](PlaybackCommands& c) { c.stepVolume(shown(P::Playing, 0.04), -10); },
         NS_RECEIVER, "SET_VOLUME", [](const json& p) { return p.at("volume").at("level") == 0.0; }},
        // From the whole percent shown: 33.3 % is 33 %, 12.5 % is 12 % (halves to even).
        {"volume up from a fraction", [](PlaybackCommands& c) { c.stepVolume(shown(P::Playing, 0.333), 10); },
         NS_RECEIVER, "SET_VOLUME", [](const json& p) { return p.at("volume").at("level") == 0.43; }},
        {"volume down from a half", [](PlaybackCommands& c) { c.stepVolume(shown(P::Playing, 0.125), -10); },
         NS_RECEIVER, "SET_VOLUME", [](const json& p) { return p.at("volume").at("level") == 0.02; }},
        {"stop", [](PlaybackCommands& c) { c.stop(); }, NS_MEDIA, "STOP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases send the same type, so only growth over this count shows that this command
        // has arrived.
        const std::size_t before = received(c.ns, c.type);
        c.command(*_commands);
        ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return received(c.ns, c.type) == before + 1; }));
        if (c.check) {
            const json sent = _receiver.received(c.ns, c.type).back();
            EXPECT_TRUE(c.check(sent)) << sent.dump();
        }
    }
}

// From the estimated position, not limited, rounded down to whole seconds as MPRIS offsets need.
TEST_F(PlaybackCommandsTest, SeekByAnOffsetFromTheEstimatedPosition) {
    stream();
    // The target is what must be sought if no time passes: 30 s plus 2.5 s is 32.5, sent as 32,
    // and 30 s less 1.5 s is 28.5, sent as 28. A step back from 4 s gives -6, which is sent as it
    // is.
    const struct {
        double position;
        TimeUnit offset;
        std::int64_t target;
    } cases[] = {
        {25, PlaybackCommands::SEEK_STEP, 35},
        {4, -PlaybackCommands::SEEK_STEP, -6},
        {30, Microseconds(2'500'000), 32},
        {30, Microseconds(-1'500'000), 28},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        _receiver.setPosition(c.position);
        // seekBy() is given no state and starts from the controller's, so the new position must
        // have got there first.
        ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return media().currentTime.value() == std::int64_t(c.position); }));
        const std::size_t before = received(NS_MEDIA, "SEEK");
        // The estimate runs on with the clock: the target lies between its values around the call.
        const CastMediaState state = media();
        const std::int64_t elapsedBefore = state.adjustedPosition().value() - std::int64_t(c.position);
        _commands->seekBy(c.offset);
        // Asks the same copy again, so a difference comes from the clock alone. If 25 s has become
        // 26 s by now, a step forward may seek to 35 or 36.
        const std::int64_t elapsedAfter = state.adjustedPosition().value() - std::int64_t(c.position);
        ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return received(NS_MEDIA, "SEEK") == before + 1; }));
        const double sought = _receiver.received(NS_MEDIA, "SEEK").back().at("currentTime").get<double>();
        EXPECT_GE(sought, double(c.target + elapsedBefore));
        EXPECT_LE(sought, double(c.target + elapsedAfter));
    }
}

// Connected with nothing loaded: the media commands have no media to act on and send nothing,
// while the volume and the mute are the device's and reach it.
TEST_F(PlaybackCommandsTest, WithNothingLoadedOnlyTheVolumeReachesTheReceiver) {
    const CastMediaState idle = media();
    ASSERT_TRUE(idle.isStopped());
    _commands->play();
    _commands->pause();
    // An idle state makes this choose PLAY, as tested above, so it is the missing media and not
    // the choice that keeps the message back.
    _commands->playOrPause(idle);
    _commands->seek(Seconds(5));
    _commands->seekBy(PlaybackCommands::SEEK_STEP);
    _commands->stop();
    _commands->stepVolume(idle, -PlaybackCommands::VOLUME_STEP_PERCENT);
    _commands->toggleMute(idle);
    // The volume goes after the media commands on the same connection: once it is there, any of
    // them would be too.
    ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return received(NS_RECEIVER, "SET_VOLUME") == 2; }));
    // One step below the volume in the idle snapshot, so the figure rests on the fake's starting
    // volume as well as on VOLUME_STEP_PERCENT. The volume was sent first and the mute second,
    // hence front() and back().
    EXPECT_EQ(_receiver.received(NS_RECEIVER, "SET_VOLUME").front().at("volume").at("level"), 0.9);
    EXPECT_EQ(_receiver.received(NS_RECEIVER, "SET_VOLUME").back().at("volume").at("muted"), true);
    for (const char* type : {"PLAY", "PAUSE", "SEEK", "STOP"}) {
        EXPECT_EQ(received(NS_MEDIA, type), 0u) << type;
    }
}

}  // namespace
}  // namespace welmo
