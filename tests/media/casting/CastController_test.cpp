/*
 * Runs a cast controller against a fake receiver and a fake mDNS responder on loopback, and checks
 * both ends: the messages the receiver took and the states observers were told. A test usually
 * connects by name, streams, notes how many states or messages there are so far, acts, and then
 * waits for a later one. States arrive on other threads, so a locked recorder keeps them, and it
 * also checks in each callback that the controller agrees with what it announces. Where nothing
 * should happen there is nothing to wait for, so the tests pause briefly or send a later command
 * as a marker.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/fakecast/FakeCastReceiver.h"
#include "support/fakecast/FakeMdnsResponder.h"
#include "welmo/media/casting/CastController.h"
#include "welmo/media/casting/PlaybackCommands.h"
#include "welmo/media/casting/cast/CastProtocol.h"
#include "welmo/settings/Settings.h"
#include "welmo/utils/ResourceProvider.h"
#include "welmo/utils/TemporaryDirectory.h"

namespace welmo {
namespace {

using namespace std::chrono_literals;
using fakecast::FakeCastReceiver;
using fakecast::FakeMdnsResponder;
using nlohmann::json;
using cast::NS_MEDIA;
using cast::NS_RECEIVER;

// HOME points into a folder of the test while Settings is built, so nothing lands in the real one.
class ScopedHome {
public:
    // The old value is copied at once, because the pointer from getenv may not survive the setenv
    // below. An optional keeps a HOME that was unset apart from one that was empty.
    ScopedHome() : _home("welmo-cast-test-") {
        if (const char* home = std::getenv("HOME")) {
            _previous = home;
        }
        ::setenv("HOME", _home.path().c_str(), 1);
    }
    // The body runs before the members are destroyed, so HOME already points back to its old place
    // when the temporary folder is removed.
    ~ScopedHome() {
        if (_previous) {
            ::setenv("HOME", _previous->c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }

private:
    TemporaryDirectory _home;
    std::optional<std::string> _previous;
};

// Every announced state, copied inside the callback. The callback also reads the controller back,
// which must neither deadlock nor show a state other than the one being announced.
class Recorder {
public:
    void attach(CastEventObserver& observer, const CastController& controller) {
        observer.registerListener(this, [this, &controller](const CastState& state) {
            // Both reads happen inside the callback on purpose: a controller that announced while
            // holding a plain lock on its state would hang here. The address comparison asks for
            // more than equal values: the announced state has to be the controller's own object.
            const CastState snapshot = controller.castStateSnapshot();
            const bool consistent = snapshot == state && &controller.castState() == &state;
            (void)controller.isConnected();
            // Locked only after the calls into the controller, so the recorder's mutex is not held
            // while the controller takes locks of its own.
            std::lock_guard lock(_mutex);
            _states.push_back(state);
            // Stays false after one mismatch, so the single check at tear-down covers each
            // announcement of the test.
            _consistent = _consistent && consistent;
        });
    }
    // Returns a copy, so a test can loop over it while further states arrive.
    std::vector<CastState> states() const {
        std::lock_guard lock(_mutex);
        return _states;
    }
    std::size_t count() const {
        std::lock_guard lock(_mutex);
        return _states.size();
    }
    bool consistent() const {
        std::lock_guard lock(_mutex);
        return _consistent;
    }
    // Waits until a state announced after the first `from` satisfies `predicate`.
    bool waitFor(const std::function<bool(const CastState&)>& predicate, std::size_t from = 0,
                 std::chrono::milliseconds timeout = 5s) const {
        // Polls the recorded history instead of waiting for a new announcement, so a state that
        // came between the caller's count() and this call is still found. The whole range from
        // `from` is searched again on each poll.
        return FakeCastReceiver::waitFor(
            [&] {
                std::lock_guard lock(_mutex);
                for (std::size_t i = from; i < _states.size(); ++i) {
                    // The predicate runs with the recorder's mutex held, so it must not call back
                    // into the recorder: the mutex is not recursive.
                    if (predicate(_states[i])) {
                        return true;
                    }
                }
                return false;
            },
            timeout);
    }

private:
    mutable std::mutex _mutex;
    std::vector<CastState> _states;
    bool _consistent = true;
};

// Wires one receiver, one responder that announces it, and one controller with a recorder
// listening from the start. The URLs used for media lead to a loopback port and are not fetched by
// the receiver.
class CastControllerTest : public ::testing::Test {
protected:
    static constexpr const char* NAME = "Fake TV";

    CastControllerTest() : _settings(_resources, _settingsObserver) {}

    void SetUp() override {
        _responder.addDevice(fakecast::announcementOf(_receiver));
        _controller = std::make_unique<CastController>(_settings, _observer, _responder.discoveryOptions(3s));
        // Short reconnect timings keep the tests of lost connections quick: three tries, 100 ms
        // apart, and then the controller gives up.
        cast::ChannelTimings timings;
        timings.reconnectDelay = 100ms;
        timings.reconnectTries = 3;
        _controller->setChannelTimings(timings);
        _recorder.attach(_observer, *_controller);
    }

    void TearDown() override {
        // The controller goes first, so that its announcements are over before the recorder's
        // verdict is read, and while the observer and the settings it refers to still exist.
        _controller.reset();
        EXPECT_TRUE(_recorder.consistent()) << "an observer saw the state change under it";
    }

    // Static because it is called from the initializer of _receiver, while the fixture is still
    // being built.
    static FakeCastReceiver::Options receiverOptions() {
        FakeCastReceiver::Options options;
        options.friendlyName = NAME;
        options.fetchMedia = false;
        return options;
    }

    void connectAndStream(const std::optional<std::string>& subtitles = std::nullopt) {
        _controller->connect(NAME);
        _controller->stream({.movieUrl = "http://127.0.0.1:1/media/movie/movie.mp4",
                             .subtitlesUrl = subtitles,
                             .thumbnailUrl = "http://127.0.0.1:1/media/thumbnail/appicon.png",
                             .title = "Big Movie"});
        // The wait looks at the whole history, so on a repeated call an earlier playing state
        // already satisfies it. Such a call relies on stream itself returning with the media
        // active.
        ASSERT_TRUE(_recorder.waitFor([](const CastState& s) { return s.mediaState.isPlaying(); }));
    }

    // The media commands of one type the receiver has taken.
    std::vector<json> received(const std::string& type, const char* ns = NS_MEDIA) const {
        return _receiver.received(ns, type);
    }

    // Members are built in this order and destroyed in reverse. HOME has to be redirected before
    // the settings are built, and stays redirected until they are gone. The controller comes last
    // because it refers to the settings and the observer.
    ScopedHome _home;
    ResourceProvider _resources{"welmo"};
    SettingsEventObserver _settingsObserver;
    Settings _settings;
    FakeCastReceiver _receiver{receiverOptions()};
    FakeMdnsResponder _responder{FakeMdnsResponder::Options{}};
    CastEventObserver _observer;
    Recorder _recorder;
    std::unique_ptr<CastController> _controller;
};

TEST_F(CastControllerTest, DeclaresTheReceiverFormats) {
    EXPECT_EQ(_controller->supportedMimeTypes(), std::vector<std::string>{"video/mp4"});
    EXPECT_EQ(CastController::TIMEOUT.value(), 10);
    EXPECT_EQ(CastController::defaultDiscoveryOptions().timeout, 10s);
    EXPECT_FALSE(CastController::defaultDiscoveryOptions().targetHost);
}

TEST_F(CastControllerTest, SearchListsTheNamesInAnswerOrder) {
    fakecast::AnnouncedDevice speaker;
    speaker.friendlyName = "Kitchen";
    speaker.capabilities = cast::DeviceInfo::CAPABILITY_AUDIO_OUT;
    speaker.address = "127.0.0.1";
    speaker.port = 9;
    speaker.uuid = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";
    // The delay fixes the order of the answers, which is the order the list is checked against.
    // The search must outlast it: 1500 ms against 200 ms.
    speaker.answerDelay = 200ms;
    _responder.addDevice(speaker);
    _controller->setDiscoveryOptions(_responder.discoveryOptions(1500ms));
    // A device with audio output only is still listed; it is connect that refuses it.
    EXPECT_EQ(_controller->searchDevices(), (std::vector<DeviceName>{NAME, "Kitchen"}));

    FakeMdnsResponder silent{FakeMdnsResponder::Options{}};
    _controller->setDiscoveryOptions(silent.discoveryOptions(500ms));
    EXPECT_TRUE(_controller->searchDevices().empty());
    // Searching is not a change of the cast state, so observers hear nothing of it.
    EXPECT_EQ(_recorder.count(), 0u);
}

TEST_F(CastControllerTest, ConnectRefusesWhatItCannotUse) {
    fakecast::AnnouncedDevice speaker;
    speaker.friendlyName = "Kitchen";
    speaker.capabilities = cast::DeviceInfo::CAPABILITY_AUDIO_OUT;
    speaker.address = "127.0.0.1";
    // Points at the working receiver, so that a controller which tried to connect in spite of the
    // capabilities would succeed and show up in connectionsAccepted below.
    speaker.port = _receiver.port();
    speaker.uuid = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";
    _responder.addDevice(speaker);
    fakecast::AnnouncedDevice group = speaker;
    group.friendlyName = "Whole House";
    group.uuid = "6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b";
    // The group declares video output and is refused all the same, so the video bit alone is not
    // enough: the additional bit decides.
    group.capabilities = cast::DeviceInfo::CAPABILITY_VIDEO_OUT | (1u << 5);
    _responder.addDevice(group);
    _controller->setDiscoveryOptions(_responder.discoveryOptions(1s));

    // The first two names show that the match is exact: "fake tv" differs from "Fake TV" only in
    // case, and "Fake" is just its beginning. The other two are found and then refused for what
    // they can do.
    const struct {
        const char* name;
        const char* message;
    } cases[] = {
        {"fake tv", "Could not find device by name 'fake tv'!"},
        {"Fake", "Could not find device by name 'Fake'!"},
        {"Kitchen", "Device 'Kitchen' does not support video casting!"},
        {"Whole House", "Device 'Whole House' does not support video casting!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            _controller->connect(c.name);
            ADD_FAILURE() << "connected";
        } catch (const CastException& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_FALSE(_controller->isConnected());
    }
    // The refusals come before any socket is opened and before observers are told anything.
    EXPECT_EQ(_receiver.connectionsAccepted(), 0);
    EXPECT_EQ(_recorder.count(), 0u);
}

TEST_F(CastControllerTest, ConnectSetsUpTheNamedDeviceWithoutWaitingForTheSearchToEnd) {
    // The search could run for 20 seconds, so returning in under 10 shows that connect stops at
    // the answer of the device it looks for.
    _controller->setDiscoveryOptions(_responder.discoveryOptions(20s));
    const auto start = std::chrono::steady_clock::now();
    _controller->connect(NAME);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "discovery went on after the device answered";

    EXPECT_TRUE(_controller->isConnected());
    const CastState state = _controller->castStateSnapshot();
    EXPECT_EQ(state.connection, CastConnectionState::Connected);
    EXPECT_EQ(state.deviceName, NAME);
    // Copied after connect returned, so it holds what observers were told on the way. The
    // controller's own state has the name by now, while these earlier copies do not.
    const auto states = _recorder.states();
    ASSERT_GE(states.size(), 2u);
    EXPECT_EQ(states.front().connection, CastConnectionState::Connecting);
    EXPECT_TRUE(_recorder.waitFor([](const CastState& s) { return s.connection == CastConnectionState::Connected; }));
    for (const auto& s : states) {
        EXPECT_FALSE(s.deviceName) << "the name is set after the device is ready, without a notification";
    }
}

TEST_F(CastControllerTest, StreamLoadsTheMediaWithItsSubtitleTrackActive) {
    // Both cases load over the same connection, in this order, so the second also shows that the
    // subtitles and the title of the first load are not carried over. Without a title the
    // application's name is sent.
    const struct {
        std::optional<std::string> subtitles;
        std::optional<std::string> title;
        std::string expectedTitle;
    } cases[] = {
        {"http://127.0.0.1:1/media/subtitles/subtitles.vtt", "Big Movie", "Big Movie"},
        {std::nullopt, std::nullopt, "Welmo"},
    };
    _controller->connect(NAME);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expectedTitle);
        const std::size_t loadsBefore = received("LOAD").size();
        _controller->stream({.movieUrl = "http://127.0.0.1:1/media/movie/movie.mp4",
                             .subtitlesUrl = c.subtitles,
                             .thumbnailUrl = "http://127.0.0.1:1/media/thumbnail/appicon.png",
                             .title = c.title});
        const auto loads = received("LOAD");
        // Read without a wait: stream returns only after the receiver took the LOAD. The count
        // goes up by exactly one, so the media is not loaded twice.
        ASSERT_EQ(loads.size(), loadsBefore + 1);
        const json& load = loads.back();
        const json& media = load.at("media");
        EXPECT_EQ(media.at("contentId"), "http://127.0.0.1:1/media/movie/movie.mp4");
        EXPECT_EQ(media.at("contentType"), "video/mp4");
        EXPECT_EQ(media.at("metadata").at("title"), c.expectedTitle);
        EXPECT_EQ(media.at("metadata").at("images").at(0).at("url"), "http://127.0.0.1:1/media/thumbnail/appicon.png");
        // A message without the member passes as well, since value() then returns the given
        // default of true.
        EXPECT_EQ(load.value("autoplay", true), true);
        if (c.subtitles) {
            ASSERT_EQ(media.at("tracks").size(), 1u);
            const json& track = media.at("tracks").at(0);
            EXPECT_EQ(track.at("type"), "TEXT");
            EXPECT_EQ(track.at("subtype"), "SUBTITLES");
            EXPECT_EQ(track.at("trackContentType"), "text/vtt");
            EXPECT_EQ(track.at("trackContentId"), *c.subtitles);
            // Declaring the track does not show it; its id must also be listed as active, and the
            // two have to agree.
            EXPECT_EQ(load.at("activeTrackIds"), json::array({track.at("trackId")}));
        } else {
            // A missing member and an empty list mean the same here, so either form is accepted.
            EXPECT_TRUE(!media.contains("tracks") || media.at("tracks").empty());
            EXPECT_TRUE(!load.contains("activeTrackIds") || load.at("activeTrackIds").empty());
        }
        // The media was active when stream returned.
        const CastState state = _controller->castStateSnapshot();
        EXPECT_TRUE(state.mediaState.isPlaying());
        EXPECT_EQ(state.mediaState.title, c.expectedTitle);
        EXPECT_EQ(state.mediaState.contentUrl, "http://127.0.0.1:1/media/movie/movie.mp4");
        EXPECT_EQ(state.mediaState.duration.value(), 60);
        EXPECT_TRUE(state.capabilities.canPause && state.capabilities.canSeek);
    }
}

// The style goes in the LOAD as the receiver takes it, starting from the settings' one; a change
// while media with subtitles plays is a tracks update that the receiver applies, and media
// without subtitles gets none.
TEST_F(CastControllerTest, TheSubtitleStyleReachesTheReceiverInTheLoadAndWhilePlaying) {
    SubtitleStyle saved;
    saved.sizePercent = 150;
    _settings.setSubtitleStyle(saved);
    // The controller from SetUp was built before the style was saved. A new one is needed to show
    // that the style is taken from the settings at construction. It keeps its default reconnect
    // timings, which this test does not depend on.
    _controller = std::make_unique<CastController>(_settings, _observer, _responder.discoveryOptions(3s));
    _recorder.attach(_observer, *_controller);
    EXPECT_EQ(_controller->subtitleStyle(), saved);
    connectAndStream("http://127.0.0.1:1/media/subtitles/subtitles.vtt");
    EXPECT_EQ(_receiver.player().textTrackStyle, json::parse(R"({"fontScale": 1.5, "foregroundColor": "#FFFFFFFF",
        "backgroundColor": "#00000080", "edgeType": "NONE", "windowType": "NONE", "fontGenericFamily": "SANS_SERIF"})"));

    // Sizes are sent as a factor, so 50 percent becomes 0.5. Colours gain an alpha pair: "#FFFF00"
    // is sent as "#FFFF00FF". The background is black throughout and only its alpha differs: 00
    // for none, 80 for the translucent box, FF for the box. An edge colour is sent only together
    // with an edge.
    const struct {
        const char* name;
        SubtitleStyle style;
        json expected;  // the members that differ from the default style's
    } cases[] = {
        {"small yellow serif", {50, "#FFFF00", SubtitleStyle::Background::None, SubtitleStyle::Edge::None, SubtitleStyle::Font::Serif},
         {{"fontScale", 0.5}, {"foregroundColor", "#FFFF00FF"}, {"backgroundColor", "#00000000"}, {"fontGenericFamily", "SERIF"}}},
        {"large outlined on a box", {200, "#FFFFFF", SubtitleStyle::Background::Box, SubtitleStyle::Edge::Outline, SubtitleStyle::Font::SansSerif},
         {{"fontScale", 2.0}, {"backgroundColor", "#000000FF"}, {"edgeType", "OUTLINE"}, {"edgeColor", "#000000FF"}}},
        {"shadowed monospace", {100, "#00FFFF", SubtitleStyle::Background::TranslucentBox, SubtitleStyle::Edge::DropShadow,
                                SubtitleStyle::Font::Monospace},
         {{"foregroundColor", "#00FFFFFF"}, {"edgeType", "DROP_SHADOW"}, {"edgeColor", "#000000FF"},
          {"fontGenericFamily", "MONOSPACED_SANS_SERIF"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = received("EDIT_TRACKS_INFO").size();
        _controller->setSubtitleStyle(c.style);
        // Exactly one message for each change of style. The count is taken before the change, so
        // updates from earlier cases do not satisfy the wait.
        ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return received("EDIT_TRACKS_INFO").size() == before + 1; }));
        const json edit = received("EDIT_TRACKS_INFO").back();
        EXPECT_FALSE(edit.contains("activeTrackIds"));  // the subtitles stay on
        json expected = json::parse(R"({"fontScale": 1.0, "foregroundColor": "#FFFFFFFF", "backgroundColor": "#00000080",
            "edgeType": "NONE", "windowType": "NONE", "fontGenericFamily": "SANS_SERIF"})");
        // Replaces or adds just the members named in the case, so the default values are written
        // down once.
        expected.update(c.expected);
        EXPECT_EQ(edit.at("textTrackStyle"), expected);
        // The receiver keeps the edge colour of an earlier update, which it ignores without an edge.
        const auto shown = [&] {
            json style = _receiver.player().textTrackStyle;
            if (expected.at("edgeType") == "NONE") style.erase("edgeColor");
            return style;
        };
        // The message is recorded as soon as it is taken, which may be before the player's style
        // has changed, so the applied style needs a wait of its own.
        EXPECT_TRUE(FakeCastReceiver::waitFor([&] { return shown() == expected; })) << shown().dump();
        EXPECT_EQ(_receiver.player().activeTrackIds, json::array({cast::SUBTITLES_TRACK_ID}));
    }
    // The next LOAD carries the latest style.
    connectAndStream("http://127.0.0.1:1/media/subtitles/subtitles.vtt");
    EXPECT_EQ(received("LOAD").back().at("media").at("textTrackStyle").at("fontGenericFamily"), "MONOSPACED_SANS_SERIF");

    // Without subtitles: nothing to restyle.
    connectAndStream();
    const std::size_t edits = received("EDIT_TRACKS_INFO").size();
    _controller->setSubtitleStyle(SubtitleStyle());
    // The pause serves as a marker. It travels over the same connection after any style update, so
    // once it has arrived an update sent before it would have arrived too, and the count can be
    // compared without a delay.
    _controller->pause();
    ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return received("PAUSE").size() == 1; }));
    EXPECT_EQ(received("EDIT_TRACKS_INFO").size(), edits);
    EXPECT_FALSE(received("LOAD").back().at("media").contains("textTrackStyle"));
}

TEST_F(CastControllerTest, ControlsWithoutAConnectedDeviceDoNothing) {
    // Calls each control in turn. None may throw when there is no device, and that includes a
    // second disconnect when the list is run after one.
    const auto everyControl = [this] {
        _controller->stream({.movieUrl = "http://127.0.0.1:1/movie.mp4"});
        _controller->play();
        _controller->pause();
        _controller->resume();
        _controller->stop();
        _controller->seek(Seconds(5));
        _controller->seekForward();
        _controller->seekBackward();
        _controller->setVolume(0.5);
        _controller->setMute(true);
        _controller->quit();
        _controller->disconnect();
    };
    everyControl();
    EXPECT_EQ(_receiver.connectionsAccepted(), 0);

    connectAndStream();
    _controller->disconnect();
    // The connection must be closed before messages are counted, otherwise the tail of the
    // disconnect could still arrive and be blamed on the controls.
    ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return _receiver.openConnections() == 0; }));
    const std::size_t before = _receiver.received().size();
    everyControl();
    // Nothing is expected to arrive, so there is no condition to wait for; the pause gives a stray
    // message time to show up.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(_receiver.received().size(), before);
    // The ignored controls leave no trace in the controller either: volume and mute, for instance,
    // are still the defaults.
    EXPECT_EQ(_controller->castStateSnapshot(), CastState());
}

TEST_F(CastControllerTest, ControlsReachTheReceiver) {
    // Volume and mute go to the receiver's namespace, the other controls to that of the media.
    // Resume sends the same PLAY as play. A volume of 1.5 goes out unchanged, so the controller
    // does not limit it; callers have to. A null check means that the arrival of the message is
    // all that matters.
    const struct {
        const char* name;
        std::function<void(CastController&)> control;
        const char* ns;
        const char* type;
        std::function<bool(const json&)> check;
    } cases[] = {
        {"pause", [](CastController& c) { c.pause(); }, NS_MEDIA, "PAUSE", nullptr},
        {"play", [](CastController& c) { c.play(); }, NS_MEDIA, "PLAY", nullptr},
        {"resume", [](CastController& c) { c.resume(); }, NS_MEDIA, "PLAY", nullptr},
        {"seek", [](CastController& c) { c.seek(Seconds(42)); }, NS_MEDIA, "SEEK",
         [](const json& p) { return p.at("currentTime") == 42; }},
        {"volume", [](CastController& c) { c.setVolume(0.25); }, NS_RECEIVER, "SET_VOLUME",
         [](const json& p) { return p.at("volume").at("level") == 0.25; }},
        {"volume unlimited", [](CastController& c) { c.setVolume(1.5); }, NS_RECEIVER,
         "SET_VOLUME", [](const json& p) { return p.at("volume").at("level") == 1.5; }},
        {"mute", [](CastController& c) { c.setMute(true); }, NS_RECEIVER, "SET_VOLUME",
         [](const json& p) { return p.at("volume").at("muted") == true; }},
    };
    connectAndStream();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = received(c.type, c.ns).size();
        c.control(*_controller);
        // Waits for one message more than before, which tells the PLAY of resume from the PLAY of
        // play and the three SET_VOLUME cases from each other.
        ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return received(c.type, c.ns).size() == before + 1; }));
        if (c.check) {
            EXPECT_TRUE(c.check(received(c.type, c.ns).back())) << received(c.type, c.ns).back().dump();
        }
    }
    EXPECT_TRUE(FakeCastReceiver::waitFor([&] { return _receiver.player().volumeMuted; }));
}

// The receiver reports the device's volume; every media status carries the stream's (full). What
// observers see, and what a volume step starts from, stays the device's through pauses and stops.
TEST_F(CastControllerTest, TheVolumeShownAndSteppedIsTheDevices) {
    connectAndStream();
    _controller->setVolume(0.8);
    _controller->setMute(true);
    // Volume and mute are two messages with a status for each, so the wait asks for one state that
    // shows both.
    ASSERT_TRUE(_recorder.waitFor(
        [](const CastState& s) { return s.mediaState.volumeLevel == 0.8 && s.mediaState.volumeMuted; }));
    // Taken before the pause, so that only states announced from here on can satisfy the wait.
    std::size_t from = _recorder.count();
    _controller->pause();
    ASSERT_TRUE(_recorder.waitFor([](const CastState& s) { return s.mediaState.isPaused(); }, from));
    CastState state = _controller->castStateSnapshot();
    EXPECT_DOUBLE_EQ(state.mediaState.volumeLevel, 0.8);
    EXPECT_TRUE(state.mediaState.volumeMuted);

    // Volume down, as every control steps it: from the device's level.
    PlaybackCommands(*_controller).stepVolume(state.mediaState, -PlaybackCommands::VOLUME_STEP_PERCENT);
    // The limit of 0.75 lies between the old level of 0.8 and the expected 0.7, so the wait ends
    // when the step has been applied. A step from the stream's full volume would give 0.9 and time
    // out here.
    ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return _receiver.player().volumeLevel < 0.75; }));
    EXPECT_NEAR(_receiver.player().volumeLevel, 0.7, 1e-9);

    from = _recorder.count();
    _controller->stop();
    ASSERT_TRUE(_recorder.waitFor([](const CastState& s) { return s.mediaState.isStopped(); }, from));
    state = _controller->castStateSnapshot();
    // Stopping resets the media, but not the volume: the stepped level and the mute are those of
    // the device and outlast the stream.
    EXPECT_NEAR(state.mediaState.volumeLevel, 0.7, 1e-9);
    EXPECT_TRUE(state.mediaState.volumeMuted);
}

// A relative seek moves ten seconds from the estimated position, which runs on while the media
// plays, so the sought time is checked against a range.
TEST_F(CastControllerTest, SeekingRelativeToTheEstimatedPosition) {
    connectAndStream();
    const struct {
        double position;
        bool forward;
        // Position 4 going back gives -6, which is sent as it is: the controller does not stop at
        // zero.
        std::int64_t target;
    } cases[] = {{4, false, -6}, {25, false, 15}, {25, true, 35}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const std::size_t from = _recorder.count();
        _receiver.setPosition(c.position);
        // The controller must have heard of the new position first, because its estimate starts
        // from the last status it was given.
        ASSERT_TRUE(_recorder.waitFor(
            [&](const CastState& s) { return s.mediaState.currentTime.value() == std::int64_t(c.position); }, from));
        const std::size_t before = received("SEEK").size();
        // The estimate of this state before and after the call (the seek's own status may follow fast).
        const CastMediaState media = _controller->castStateSnapshot().mediaState;
        const auto estimateBefore = media.adjustedPosition().value();
        c.forward ? _controller->seekForward() : _controller->seekBackward();
        const auto estimateAfter = media.adjustedPosition().value();
        ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return received("SEEK").size() == before + 1; }));
        const double sought = received("SEEK").back().at("currentTime").get<double>();
        const std::int64_t elapsed = estimateAfter - std::int64_t(c.position);
        // The controller made its estimate between the two taken here, so the sought time lies
        // between them, shifted by the step. Forward from 25 with estimates of 25 before and 26
        // after, anything from 35 to 36 passes.
        EXPECT_GE(sought, double(c.target + (estimateBefore - std::int64_t(c.position))));
        EXPECT_LE(sought, double(c.target + elapsed));
    }
}

// Four ways for the media to end. The first two leave the application's session open; the last two
// close it, and then no idle reason is known. The connection to the device survives each of them.
TEST_F(CastControllerTest, AnIdlePlayerResetsTheMediaButKeepsTheCapabilities) {
    const struct {
        const char* name;
        std::function<void()> end;
        bool sessionClosed;
        // What the media part keeps: why the player went idle, when the receiver said.
        std::optional<std::string> idleReason;
    } cases[] = {
        {"stopped", [this] { _controller->stop(); }, false, "CANCELLED"},
        {"finished", [this] { _receiver.setPlayerState("IDLE"); }, false, "FINISHED"},
        {"taken over by another sender", [this] { _receiver.closeAppConnections(); }, true, std::nullopt},
        {"ended on the TV", [this] { _receiver.stopApp(); }, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connectAndStream();
        // Taken after the new stream has started, so that the stop of the previous case is not
        // found again.
        const std::size_t from = _recorder.count();
        c.end();
        ASSERT_TRUE(_recorder.waitFor([](const CastState& s) { return s.mediaState.isStopped(); }, from));
        const CastState state = _controller->castStateSnapshot();
        CastMediaState reset;
        reset.idleReason = c.idleReason;
        // The media part is compared whole, so leftovers such as the title or the position would
        // fail. That works because no case changes the volume, which a stop would keep.
        EXPECT_EQ(state.mediaState, reset);
        EXPECT_TRUE(state.capabilities.canPause);
        EXPECT_TRUE(state.capabilities.canSeek);
        EXPECT_EQ(state.connection, CastConnectionState::Connected);
        EXPECT_EQ(state.deviceName, NAME);
        if (c.sessionClosed) {
            // Controls reach nothing until the next stream.
            const std::size_t pauses = received("PAUSE").size();
            _controller->pause();
            std::this_thread::sleep_for(100ms);
            EXPECT_EQ(received("PAUSE").size(), pauses);
        }
    }
    for (const auto& s : _recorder.states()) {
        EXPECT_NE(s.mediaState.playerState, CastPlayerState::Idle) << "observers never see an idle player";
    }
}

TEST_F(CastControllerTest, ALostConnectionKeepsTheStateAndComesBack) {
    connectAndStream();
    const std::size_t from = _recorder.count();
    // Refusal is switched on before the drop. In the other order the controller could be back at
    // once, and the Lost state this test looks at would be short-lived.
    _receiver.setRefuseConnections(true);
    _receiver.dropConnections();
    ASSERT_TRUE(_recorder.waitFor([](const CastState& s) { return s.connection == CastConnectionState::Lost; }, from));
    for (const auto& s : _recorder.states()) {
        if (s.connection == CastConnectionState::Lost) {
            EXPECT_EQ(s.deviceName, NAME);
            EXPECT_EQ(s.mediaState.title, "Big Movie");
            // A lost connection still counts as one that may recover, so the name and the title
            // have to stay with the state while the controller tries again.
            EXPECT_TRUE(s.isConnectedOrRecoverable());
        }
    }
    // Controls are ignored while the connection is lost.
    EXPECT_FALSE(_controller->isConnected());
    _controller->pause();

    // This has to come before the three reconnection tries are used up, so nothing slow belongs
    // between the drop and here.
    _receiver.setRefuseConnections(false);
    ASSERT_TRUE(_recorder.waitFor(
        [](const CastState& s) { return s.connection == CastConnectionState::Connected && s.mediaState.isPlaying(); },
        from));
    EXPECT_TRUE(_controller->isConnected());
    EXPECT_EQ(_controller->castStateSnapshot().deviceName, NAME);
    // The pause sent while the connection was lost is dropped, not kept for later: it has not
    // reached the receiver after the reconnection, and the next pause is the first to arrive.
    EXPECT_TRUE(received("PAUSE").empty());
    _controller->pause();
    EXPECT_TRUE(FakeCastReceiver::waitFor([&] { return received("PAUSE").size() == 1; }));
}

TEST_F(CastControllerTest, AFailedConnectionResetsEverything) {
    connectAndStream();
    const std::size_t from = _recorder.count();
    // Begins like the lost connection above, but the refusal is not lifted, so the three tries run
    // out and the controller gives up.
    _receiver.setRefuseConnections(true);
    _receiver.dropConnections();
    ASSERT_TRUE(_recorder.waitFor([](const CastState& s) { return !s.isConnectedOrRecoverable(); }, from, 10s));
    EXPECT_EQ(_controller->castStateSnapshot(), CastState());
    EXPECT_FALSE(_controller->isConnected());
    // The state reads Disconnected; why it failed is kept for the message.
    ASSERT_TRUE(_controller->connectionFailure());
    // rfind with position 0 looks only at the beginning, so this is a test for the prefix; the
    // text after it depends on the system's error and is left open. The 3 is the number of tries
    // set in SetUp.
    EXPECT_EQ(_controller->connectionFailure()->rfind("gave up after 3 reconnection attempts: ", 0), 0u)
        << *_controller->connectionFailure();
    for (const auto& s : _recorder.states()) {
        EXPECT_NE(s.connection, CastConnectionState::Failed) << "observers see Disconnected instead";
        if (!s.isConnectedOrRecoverable()) {
            // The state announced when giving up must be the reset one already, with no name or
            // media left in it.
            EXPECT_EQ(s, CastState());
        }
    }
}

TEST_F(CastControllerTest, DisconnectQuitsTheReceiverAndResetsTheState) {
    connectAndStream();
    const std::size_t from = _recorder.count();
    _controller->disconnect();
    // Checked without a wait: the state is reset by the time disconnect returns. The socket on the
    // receiver's side may close a little later, so that is waited for.
    EXPECT_EQ(_controller->castStateSnapshot(), CastState());
    EXPECT_FALSE(_controller->isConnected());
    EXPECT_TRUE(FakeCastReceiver::waitFor([&] { return _receiver.openConnections() == 0; }));
    EXPECT_EQ(received("STOP", NS_RECEIVER).size(), 1u);
    // The one Disconnected announcement is the client's report of the closed connection (statuses
    // already on their way may come before it).
    const auto states = _recorder.states();
    ASSERT_GT(states.size(), from);
    // Counts only what was announced after `from`, so exactly one Disconnected belongs to this
    // disconnect. The cast gives the iterator the signed offset it expects.
    EXPECT_EQ(std::count_if(states.begin() + std::ptrdiff_t(from), states.end(),
                            [](const CastState& s) { return s.connection == CastConnectionState::Disconnected; }),
              1);
    EXPECT_EQ(states.back(), CastState());
}

TEST_F(CastControllerTest, QuitStopsTheReceiverApplicationAndKeepsTheConnection) {
    connectAndStream();
    _controller->quit();
    ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return !_receiver.player().appRunning; }));
    EXPECT_EQ(received("STOP", NS_RECEIVER).size(), 1u);
    EXPECT_TRUE(_recorder.waitFor([](const CastState& s) { return s.mediaState.isStopped(); }));
    // This is the difference from disconnect: both send the receiver a STOP, but here the socket
    // stays open, so the device can be used again without a new search.
    EXPECT_TRUE(_controller->isConnected());
    EXPECT_EQ(_receiver.openConnections(), 1);
}

TEST_F(CastControllerTest, ConnectingAgainReleasesTheEarlierDevice) {
    connectAndStream();
    _controller->connect(NAME);
    // The count falls back to one when the old connection is closed. Two accepted in total shows
    // that the second connect opened a new connection and did not keep the first.
    EXPECT_TRUE(FakeCastReceiver::waitFor([&] { return _receiver.openConnections() == 1; }));
    EXPECT_EQ(_receiver.connectionsAccepted(), 2);
    EXPECT_TRUE(_controller->isConnected());
    const CastState state = _controller->castStateSnapshot();
    EXPECT_EQ(state.connection, CastConnectionState::Connected);
    EXPECT_EQ(state.deviceName, NAME);
    EXPECT_EQ(_controller->localAddress(), "127.0.0.1");
    // Streams through yet another connect, which shows that a replaced connection leaves the
    // controller fit for use.
    connectAndStream();
    EXPECT_EQ(_controller->castStateSnapshot().mediaState.title, "Big Movie");
}

TEST_F(CastControllerTest, NetworkAndReceiverFailuresRaiseCastException) {
    // A device that answers discovery but whose port refuses connections.
    FakeCastReceiver::Options goneOptions = receiverOptions();
    goneOptions.friendlyName = "Gone TV";
    // A receiver is started just to obtain an announcement with a real port. Once it is destroyed
    // nothing listens there, so the device is found by the search and the connection is then
    // refused.
    auto gone = std::make_unique<FakeCastReceiver>(goneOptions);
    fakecast::AnnouncedDevice announcement = fakecast::announcementOf(*gone);
    gone.reset();
    _responder.addDevice(announcement);
    try {
        _controller->connect("Gone TV");
        ADD_FAILURE() << "connected";
    } catch (const CastException& e) {
        // The message has to name the device, since it is what the user can recognise.
        EXPECT_NE(std::string(e.what()).find("Gone TV"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(_controller->isConnected());
    EXPECT_EQ(_controller->castStateSnapshot(), CastState());

    _receiver.setFailLoad(true);
    _controller->connect(NAME);
    try {
        _controller->stream({.movieUrl = "http://127.0.0.1:1/movie.mp4"});
        ADD_FAILURE() << "loaded";
    } catch (const CastException& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find(NAME), std::string::npos) << message;
        EXPECT_NE(message.find("NOT_SUPPORTED"), std::string::npos) << message;
    }
    // A failed load is an error of the media, not of the connection: the device stays connected
    // and another stream can be tried.
    EXPECT_TRUE(_controller->isConnected());
}

TEST_F(CastControllerTest, ADeviceThatNeverGetsReadyIsGivenUp) {
    // The device would become ready ten seconds after the controller's limit. Giving up within
    // eight seconds of that limit shows that the limit ended the wait, and not the device.
    _receiver.setReadinessDelay(CastController::READY_TIMEOUT.value() * 1000ms + 10s);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(_controller->connect(NAME), CastException);
    EXPECT_LT(std::chrono::steady_clock::now() - start, CastController::READY_TIMEOUT.value() * 1000ms + 8s);
    EXPECT_FALSE(_controller->isConnected());
    EXPECT_EQ(_controller->castStateSnapshot(), CastState());
    // Observers must hear of the reset as well, or they would go on showing a device that is still
    // connecting.
    EXPECT_TRUE(_recorder.waitFor([](const CastState& s) { return s == CastState(); }));
}

// Makes an observer slow and then changes the state from another thread, to show that the change
// waits until the observer has finished.
TEST_F(CastControllerTest, TheStateHoldsStillWhileAnObserverRuns) {
    std::atomic<int> slowCalls{0};
    std::atomic<int> changedUnderneath{0};
    // The address of the counter serves as the listener's key, which keeps it apart from the
    // recorder registered on the same observer.
    _observer.registerListener(&slowCalls, [&](const CastState& state) {
        // Only the first five calls are slow, which is enough to overlap with the reconnection
        // without delaying every later state.
        if (slowCalls >= 5) {
            return;
        }
        ++slowCalls;
        // Needs a copy: the reference is to the controller's own state, so comparing that with
        // castState() would compare an object with itself.
        const CastState before = state;
        std::this_thread::sleep_for(50ms);
        if (!(before == _controller->castState())) {
            ++changedUnderneath;
        }
    });
    connectAndStream();
    // Starting the stream has used up slow calls, so the counter is set back to have them for the
    // part that matters.
    slowCalls = 0;
    // Connecting again resets the state from this thread while the observer is busy with a status.
    _receiver.setPosition(7);
    // The counter goes up before the sleep, so when this wait ends the observer has been entered
    // and is most likely still inside.
    ASSERT_TRUE(FakeCastReceiver::waitFor([&] { return slowCalls > 0; }));
    _controller->connect(NAME);
    EXPECT_TRUE(_controller->isConnected());
    EXPECT_GE(slowCalls.load(), 2);
    EXPECT_EQ(changedUnderneath.load(), 0);
    // The listener captures local variables by reference, so it has to go before they do.
    _observer.unregisterListener(&slowCalls);
}

// Readers copy the state and send seeks while the receiver reports fifty positions, so that
// reading, sending and updating overlap.
TEST_F(CastControllerTest, ReadersOnOtherThreadsWhileStatusesArrive) {
    connectAndStream();
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            // Bounded both ways: the flag ends the loop early, and the limit ends it if the flag
            // comes late. With one seek in 200 rounds a thread sends ten at most.
            for (int i = 0; i < 2000 && !done; ++i) {
                const CastState copy = _controller->castStateSnapshot();
                (void)copy.mediaState.adjustedPosition();
                (void)_controller->isConnected();
                if (i % 200 == 0) {
                    _controller->seekForward();
                }
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        _receiver.setPosition(i);
    }
    // The last of the fifty positions must reach the observers in spite of the load. This has to
    // stay an EXPECT: an ASSERT would leave the test with threads not yet joined, and destroying
    // those ends the whole program.
    EXPECT_TRUE(_recorder.waitFor([](const CastState& s) { return s.mediaState.currentTime.value() == 49; }));
    done = true;
    for (auto& reader : readers) {
        // Joined before the test returns, since the threads use its local flag and the fixture's
        // controller.
        reader.join();
    }
}

}  // namespace
}  // namespace welmo
