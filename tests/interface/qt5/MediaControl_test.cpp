/*
 * Drives the media control panel through its own widgets and checks what it shows and what it
 * sends on. The first fixture announces made-up cast and interface states and reads labels,
 * sliders and icons back; the second puts the real cast controller and a fake receiver behind the
 * same panel, so that a click can be followed to the message it causes and back to the new state.
 * Panel and preview share the services of the base fixture. Some effects arrive through the event
 * loop, so those checks poll with a time limit instead of reading at once.
 */
#include "welmo/interface/qt5/viewModel/MediaControlViewModel.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QLabel>
#include <QMediaPlayer>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QTimer>
#include <gtest/gtest.h>

#include "InterfaceFixture.h"
#include "support/fakecast/FakeCastReceiver.h"
#include "support/fakecast/FakeMdnsResponder.h"
#include "welmo/interface/qt5/service/UiStateService.h"
#include "welmo/interface/qt5/viewModel/VideoPreviewViewModel.h"
#include "welmo/media/casting/CastController.h"
#include "welmo/media/casting/cast/CastProtocol.h"
#include "welmo/media/streaming/MediaServer.h"

namespace welmo {
namespace {

using namespace std::chrono_literals;
using fakecast::FakeCastReceiver;
using cast::NS_MEDIA;
using cast::NS_RECEIVER;

// Window, preview and panel are built anew for each test. The panel is given the preview, so the
// preview must exist first and go last. The listener is keyed by the fixture's own address, which
// is also the key TearDown removes it with.
class MediaControlTest : public test::InterfaceTest {
protected:
    void SetUp() override {
        test::InterfaceTest::SetUp();
        window = std::make_unique<QWidget>();
        preview = std::make_unique<VideoPreviewViewModel>(window.get(), uiServices());
        panel = std::make_unique<MediaControlViewModel>(window.get(), uiServices(), *preview);
        // After the panel: when this listener has the event, so has the panel.
        uiServices().uiEventObserver.registerListener(this, [this](const UiEvent&) { ++events; });
        window->show();
    }

    void TearDown() override {
        // The listener goes before the panel, so no event is counted while the widgets are being
        // taken down.
        uiServices().uiEventObserver.unregisterListener(this);
        panel.reset();
        preview.reset();
        window.reset();
        test::InterfaceTest::TearDown();
    }

    QWidget* view() { return panel->view(); }
    template <typename T>
    T* child(const char* name) { return test::child<T>(view(), name); }
    QString time() { return child<QLabel>("labelTime")->text(); }

    // The state as the cast controller would announce it, through the interface state service.
    void castEvent(const CastState& state) {
        // The count is taken before the notification. An event handled straight away and one
        // delivered later by the event loop both push it past this value, so neither is missed.
        const int before = events;
        services().castEventObserver.notify(state);
        ASSERT_TRUE(test::processEventsUntil([&] { return events > before; }));
    }
    // Starts from a default media state and lets the caller change just the fields its case is
    // about. Without a callback the defaults stand.
    static CastState connected(std::function<void(CastMediaState&)> media = nullptr) {
        CastState state;
        state.connection = CastConnectionState::Connected;
        state.deviceName = "Fake TV";
        if (media) media(state.mediaState);
        return state;
    }
    void dispatch(UiState state) { uiServices().uiStateService.dispatch(UiEvent{state, {}}, true); }
    // The preview's current player and its media, once the preview has done what it was asked.
    QMediaPlayer* player() {
        // Filled in by the callback and returned right after the call, so this relies on
        // inspectPlayer running the callback before it returns.
        QMediaPlayer* current = nullptr;
        preview->inspectPlayer([&](QMediaPlayer* p) { current = p; });
        return current;
    }
    QMediaContent playerMedia() {
        QMediaContent media;
        // A missing player and a player without media both come out as null content here. A test
        // that must tell them apart has to look at player() as well.
        preview->inspectPlayer([&](QMediaPlayer* p) { media = p ? p->media() : QMediaContent(); });
        return media;
    }

    // QIcon has no comparison, so both icons are drawn at 16 pixels and the images compared. The
    // answer means something only if the style draws the two icons differently, which the first
    // test asserts for the pairs used here.
    bool shows(const char* button, QStyle::StandardPixmap pixmap) {
        const QImage wanted = view()->style()->standardIcon(pixmap).pixmap(16).toImage();
        return child<QPushButton>(button)->icon().pixmap(16).toImage() == wanted;
    }
    // Fires the timeout by name with a direct connection, so the connected slots have run when
    // this returns and no test waits out the one second interval.
    void tick() { QMetaObject::invokeMethod(view()->findChild<QTimer*>(), "timeout", Qt::DirectConnection); }

    std::unique_ptr<QWidget> window;
    std::unique_ptr<VideoPreviewViewModel> preview;
    std::unique_ptr<MediaControlViewModel> panel;
    // Raised once per interface event by the listener from SetUp; castEvent() watches it to know
    // that the panel has had its event.
    int events = 0;
};

TEST_F(MediaControlTest, TheFormStandsUntilTheFirstEventThenTheDefaultMediaStateShows) {
    // The icons the tests tell apart must differ in this style.
    const QStyle* style = view()->style();
    // If these images were equal, shows() would be true for either icon and the later checks would
    // prove nothing.
    ASSERT_NE(style->standardIcon(QStyle::SP_MediaPlay).pixmap(16).toImage(),
              style->standardIcon(QStyle::SP_MediaPause).pixmap(16).toImage());
    ASSERT_NE(style->standardIcon(QStyle::SP_MediaVolume).pixmap(16).toImage(),
              style->standardIcon(QStyle::SP_MediaVolumeMuted).pixmap(16).toImage());

    EXPECT_TRUE(view()->isHidden());
    // The form's own text has two fields on each side. The first event replaces it with hours,
    // minutes and seconds, which is how the two stages can be told apart.
    EXPECT_EQ(time(), "00:00 / 00:00");
    EXPECT_EQ(child<QSlider>("sliderVolumeLocal")->value(), 100);
    EXPECT_EQ(child<QSlider>("sliderVolumeRemote")->value(), 100);
    EXPECT_TRUE(shows("buttonPlayPause", QStyle::SP_MediaPlay));
    EXPECT_TRUE(shows("buttonMuteRemote", QStyle::SP_MediaVolume));
    EXPECT_TRUE(shows("buttonMuteLocal", QStyle::SP_MediaVolume));
    const auto* timer = view()->findChild<QTimer*>();
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 1000);

    // Nothing is awaited after this, so the panel must have handled the event by the time
    // dispatch() returns.
    dispatch(UiState::Idle);
    EXPECT_EQ(time(), "00:00:00 / 00:00:00");
    const auto* seek = child<QSlider>("sliderSeek");
    EXPECT_EQ(seek->minimum(), 0);
    // With no duration the range is empty, 0 to 0, and the handle can stand nowhere else.
    EXPECT_EQ(seek->maximum(), 0);
    EXPECT_EQ(seek->value(), 0);
    EXPECT_EQ(child<QSlider>("sliderVolumeRemote")->value(), 100);
    EXPECT_TRUE(shows("buttonMuteRemote", QStyle::SP_MediaVolume));
    EXPECT_TRUE(shows("buttonPlayPause", QStyle::SP_MediaPlay));
    EXPECT_TRUE(view()->isHidden());
}

TEST_F(MediaControlTest, ShownAndPreviewingExactlyWhileStreaming) {
    // The preview needs a film to load; without one its media could be null while streaming too.
    const auto movie = test::makeClip(test::ClipSpec{});
    services().mediaServer.mediaContent().setMovieFile(movie);

    // Each round goes on from what the last one left, so Streaming must load the film again after
    // Connecting and Idle have cleared it. Closing, which takes the player away altogether, comes
    // last.
    for (const UiState other : {UiState::Connecting, UiState::Idle, UiState::Closing}) {
        SCOPED_TRACE(std::string(uiStateName(other)));
        dispatch(UiState::Streaming);
        QMediaPlayer* loaded = player();
        // Streaming announced twice must keep the same player. A new one would start the preview
        // over at each repeated event.
        dispatch(UiState::Streaming);
        EXPECT_FALSE(view()->isHidden());
        EXPECT_EQ(player(), loaded);
        EXPECT_FALSE(playerMedia().isNull());

        dispatch(other);
        EXPECT_TRUE(view()->isHidden());
        // playerMedia() is null for a missing player too, so the stronger claim, that no player is
        // left, needs the pointer itself.
        if (other == UiState::Closing) {
            EXPECT_EQ(player(), nullptr);
        } else {
            EXPECT_TRUE(playerMedia().isNull());
        }
    }
}

// The level times 100 is rounded to the nearest whole number, and an exact half goes to the even
// neighbour: 0.125 gives 12.5 and shows 12, 0.375 gives 37.5 and shows 38. A level of 0.005 gives
// 0.5, shows 0 and takes the muted icon although the receiver is not muted. A muted receiver at
// 0.5 keeps its slider at 50, and 1.5 stops at 100.
TEST_F(MediaControlTest, RemoteVolumeIsRoundedHalfToEvenAndZeroShowsMuted) {
    const struct {
        double level;
        bool muted;
        int shown;
        bool mutedIcon;
    } cases[] = {
        {0.005, false, 0, true}, {0.125, false, 12, false}, {0.375, false, 38, false}, {0.045, false, 4, false},
        {0.5, true, 50, true},   {1.0, false, 100, false},  {1.5, false, 100, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + (c.muted ? " muted" : ""));
        castEvent(connected([&](CastMediaState& m) {
            m.volumeLevel = c.level;
            m.volumeMuted = c.muted;
        }));
        EXPECT_EQ(child<QSlider>("sliderVolumeRemote")->value(), c.shown);
        EXPECT_TRUE(shows("buttonMuteRemote", c.mutedIcon ? QStyle::SP_MediaVolumeMuted : QStyle::SP_MediaVolume));
    }
}

// The label wraps at a day while the slider keeps plain seconds: 90000 is 86400 + 3600, so it
// reads 01:00:00 with the handle at 90000. That case also needs the maximum set before the value,
// since the slider still ends at 5530 from the case before and would hold the handle there. A
// position past the end, 70 of 60, is shown as it is in the label but stops the handle at 60.
TEST_F(MediaControlTest, PositionAndDurationShowAsTimeOfDayOnTheSeekSlider) {
    const struct {
        int position;
        int duration;
        const char* label;
        int maximum;
        int handle;
    } cases[] = {
        {65, 5530, "00:01:05 / 01:32:10", 5530, 65},
        {90000, 90061, "01:00:00 / 01:01:01", 90061, 90000},
        {0, 0, "00:00:00 / 00:00:00", 0, 0},
        {70, 60, "00:01:10 / 00:01:00", 60, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        castEvent(connected([&](CastMediaState& m) {
            m.playerState = CastPlayerState::Paused;
            m.currentTime = Seconds(c.position);
            m.duration = Seconds(c.duration);
        }));
        EXPECT_EQ(time().toStdString(), c.label);
        const auto* seek = child<QSlider>("sliderSeek");
        EXPECT_EQ(seek->minimum(), 0);
        EXPECT_EQ(seek->maximum(), c.maximum);
        EXPECT_EQ(seek->value(), c.handle);
    }
}

// Buffering shows the pause icon like Playing, yet its position must stand still, so the icon
// cannot be used to decide whether the timer acts.
TEST_F(MediaControlTest, TheTimerActsOnlyWhileTheReceiverPlays) {
    const struct {
        CastPlayerState state;
        bool acts;
        QStyle::StandardPixmap playPause;
    } cases[] = {
        {CastPlayerState::Playing, true, QStyle::SP_MediaPause},
        {CastPlayerState::Buffering, false, QStyle::SP_MediaPause},
        {CastPlayerState::Paused, false, QStyle::SP_MediaPlay},
        {CastPlayerState::Idle, false, QStyle::SP_MediaPlay},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(toString(c.state)));
        castEvent(connected([&](CastMediaState& m) {
            m.playerState = c.state;
            m.currentTime = Seconds(30);
            m.duration = Seconds(60);
            // The position is stamped with the present moment, so a tick that adds the time passed
            // since then still lands close to 30.
            m.lastPositionUpdateTimestamp = wallClockSeconds();
        }));
        EXPECT_TRUE(shows("buttonPlayPause", c.playPause));
        // A text the panel would not write itself. If it is still there after the tick, the timer
        // left the label alone.
        child<QLabel>("labelTime")->setText("stale");
        tick();
        if (c.acts) {
            // Only the tens digit is fixed, which leaves room for up to nine seconds between the
            // stamp and the tick on a slow machine.
            EXPECT_TRUE(time().startsWith("00:00:3")) << time().toStdString();
        } else {
            EXPECT_EQ(time(), "stale");
        }
        // The next event refreshes the position whatever the state.
        castEvent(connected([&](CastMediaState& m) {
            m.playerState = c.state;
            m.currentTime = Seconds(40);
            m.duration = Seconds(60);
        }));
        EXPECT_EQ(time(), "00:00:40 / 00:01:00");
    }
}

TEST_F(MediaControlTest, PreviewVolumeAndMuteGoToThePreviewAndComeBackFromIt) {
    services().mediaServer.mediaContent().setMovieFile(test::makeClip(test::ClipSpec{}));
    dispatch(UiState::Streaming);
    // The fresh player is muted and says so.
    ASSERT_TRUE(test::processEventsUntil([&] { return shows("buttonMuteLocal", QStyle::SP_MediaVolumeMuted); }));

    child<QPushButton>("buttonMuteLocal")->click();
    // The preview has the change as soon as the click returns, but the icon waits for the preview
    // to report back, hence the polling on the next line.
    EXPECT_FALSE(preview->muted());
    EXPECT_TRUE(test::processEventsUntil([&] { return shows("buttonMuteLocal", QStyle::SP_MediaVolume); }));

    auto* local = child<QSlider>("sliderVolumeLocal");
    // Holding the handle at 30 must leave the preview at 100; letting go is what applies the
    // value.
    local->setSliderDown(true);
    local->setSliderPosition(30);
    EXPECT_EQ(preview->volume(), 100);
    local->setSliderDown(false);
    EXPECT_EQ(preview->volume(), 30);

    // The preview's own changes reach the slider.
    preview->setVolume(70);
    EXPECT_TRUE(test::processEventsUntil([&] { return local->value() == 70; }));
}

// The real cast controller connected to the fake receiver found through its loopback responder.
class MediaControlReceiverTest : public MediaControlTest {
protected:
    // The receiver must run before it can be announced, and the responder must be up before
    // discovery is pointed at it. With fetchMedia off, the address streamed later needs no server
    // behind it.
    void SetUp() override {
        MediaControlTest::SetUp();
        FakeCastReceiver::Options options;
        options.fetchMedia = false;
        receiver = std::make_unique<FakeCastReceiver>(options);
        responder = std::make_unique<fakecast::FakeMdnsResponder>(fakecast::FakeMdnsResponder::Options{});
        responder->addDevice(fakecast::announcementOf(*receiver));
        services().castController.setDiscoveryOptions(responder->discoveryOptions(1500ms));
    }

    // The controller disconnects while the receiver is still there to answer, and the two fakes go
    // only after the panel and the preview.
    void TearDown() override {
        services().castController.disconnect();
        MediaControlTest::TearDown();
        responder.reset();
        receiver.reset();
    }

    // What the interface has been told, not what the receiver was sent. Waiting on this after
    // counting messages shows that the answer made it all the way back.
    const CastMediaState& media() { return uiServices().uiStateService.castState().mediaState; }

    void connectAndStream() {
        services().castController.connect(receiver->options().friendlyName);
        services().castController.stream({.movieUrl = "http://127.0.0.1:1/media/movie/movie.mp4"});
        // Both conditions are needed: the state alone may say Streaming before the receiver has
        // reported that it plays.
        ASSERT_TRUE(test::processEventsUntil([&] {
            return uiServices().uiStateService.uiEvent().state == UiState::Streaming && media().isPlaying();
        }, 10s));
    }

    std::size_t received(const char* type, const char* ns = NS_MEDIA) { return receiver->received(ns, type).size(); }
    // Takes the last element without a check, so at least one such message must have arrived
    // before.
    nlohmann::json last(const char* type, const char* ns = NS_MEDIA) { return receiver->received(ns, type).back(); }
    bool waitFor(const std::function<bool()>& condition) { return test::processEventsUntil(condition, 10s); }

    std::unique_ptr<FakeCastReceiver> receiver;
    std::unique_ptr<fakecast::FakeMdnsResponder> responder;
};

TEST_F(MediaControlReceiverTest, EveryControlReachesTheReceiver) {
    connectAndStream();
    EXPECT_FALSE(view()->isHidden());

    // The order matters. The same button sends PAUSE while playing and PLAY while paused, so the
    // next click has to wait until the interface has seen the change, which is what the last field
    // is for. A null namespace stands for the media one.
    const struct {
        const char* button;
        const char* type;
        const char* ns;
        std::function<bool(const CastMediaState&)> then;  // what the interface sees next
    } clicks[] = {
        {"buttonPlayPause", "PAUSE", nullptr, [](const CastMediaState& m) { return m.isPaused(); }},
        {"buttonPlayPause", "PLAY", nullptr, [](const CastMediaState& m) { return m.isPlaying(); }},
        {"buttonSeekFront", "SEEK", nullptr, nullptr},
        {"buttonSeekBack", "SEEK", nullptr, nullptr},
        {"buttonMuteRemote", "SET_VOLUME", NS_RECEIVER, [](const CastMediaState& m) { return m.volumeMuted; }},
    };
    for (const auto& c : clicks) {
        SCOPED_TRACE(std::string(c.button) + " " + c.type);
        const char* ns = c.ns ? c.ns : NS_MEDIA;
        const auto before = received(c.type, ns);
        child<QPushButton>(c.button)->click();
        ASSERT_TRUE(waitFor([&] { return received(c.type, ns) == before + 1; }));
        if (c.then) {
            ASSERT_TRUE(waitFor([&] { return c.then(media()); }));
        }
    }
    EXPECT_TRUE(last("SET_VOLUME", NS_RECEIVER).at("volume").at("muted").get<bool>());
    ASSERT_TRUE(waitFor([&] { return media().volumeMuted && shows("buttonMuteRemote", QStyle::SP_MediaVolumeMuted); }));
    child<QPushButton>("buttonMuteRemote")->click();
    ASSERT_TRUE(waitFor([&] { return !media().volumeMuted; }));

    // The volume slider sends its level only when let go.
    auto* volume = child<QSlider>("sliderVolumeRemote");
    // Counted after the unmute has come back, so its own SET_VOLUME is already in this number and
    // only the slider's message adds to it.
    const auto volumesBefore = received("SET_VOLUME", NS_RECEIVER);
    volume->setSliderDown(true);
    volume->setSliderPosition(30);
    volume->setSliderDown(false);
    ASSERT_TRUE(waitFor([&] { return received("SET_VOLUME", NS_RECEIVER) == volumesBefore + 1; }));
    EXPECT_DOUBLE_EQ(last("SET_VOLUME", NS_RECEIVER).at("volume").at("level").get<double>(), 0.3);
    // The receiver's next status must agree with the slider, or the handle would jump back.
    EXPECT_TRUE(waitFor([&] { return volume->value() == 30; }));

    // Paused, the receiver is quiet and the timer leaves the handle alone while it is dragged.
    child<QPushButton>("buttonPlayPause")->click();
    ASSERT_TRUE(waitFor([&] { return media().isPaused(); }));
    auto* seek = child<QSlider>("sliderSeek");
    const auto seeksBefore = received("SEEK");
    seek->setSliderDown(true);
    seek->setSliderPosition(25);
    seek->setSliderPosition(27);
    // The condition is never true, so this just runs the event loop for the full time and gives an
    // unwanted SEEK the chance to show up.
    test::processEventsUntil([] { return false; }, 300ms);
    EXPECT_EQ(received("SEEK"), seeksBefore);
    // Two moves were made during the drag, to 25 and 27. Letting go sends one SEEK, with the last
    // of them.
    seek->setSliderDown(false);
    ASSERT_TRUE(waitFor([&] { return received("SEEK") == seeksBefore + 1; }));
    EXPECT_EQ(last("SEEK").at("currentTime").get<double>(), 27);
    test::processEventsUntil([] { return false; }, 300ms);
    EXPECT_EQ(received("SEEK"), seeksBefore + 1);

    const auto stopsBefore = received("STOP");
    child<QPushButton>("buttonStop")->click();
    ASSERT_TRUE(waitFor([&] { return received("STOP") == stopsBefore + 1; }));

    child<QPushButton>("buttonDisconnect")->click();
    // Disconnecting also ends the app on the receiver; closing the connection alone would not
    // satisfy this.
    EXPECT_TRUE(waitFor([&] { return !receiver->player().appRunning && receiver->openConnections() == 0; }));
    EXPECT_TRUE(waitFor([&] { return uiServices().uiStateService.uiEvent().state == UiState::Idle; }));
    EXPECT_TRUE(waitFor([&] { return view()->isHidden(); }));
}

TEST_F(MediaControlReceiverTest, ControlsWithoutADeviceDoNothing) {
    // Brings the panel into its streaming state although nothing is connected, so the controls are
    // tried as if a stream ran.
    dispatch(UiState::Streaming);
    for (const char* button : {"buttonPlayPause", "buttonStop", "buttonSeekFront", "buttonSeekBack",
                               "buttonMuteRemote", "buttonDisconnect"}) {
        child<QPushButton>(button)->click();
    }
    auto* seek = child<QSlider>("sliderSeek");
    // Pressing and letting go without a move is enough to go through the release that would send a
    // SEEK.
    seek->setSliderDown(true);
    seek->setSliderDown(false);
    test::processEventsUntil([] { return false; }, 300ms);
    EXPECT_EQ(receiver->connectionsAccepted(), 0);
    EXPECT_TRUE(receiver->received().empty());
    EXPECT_FALSE(services().castController.isConnected());
}

}  // namespace
}  // namespace welmo
