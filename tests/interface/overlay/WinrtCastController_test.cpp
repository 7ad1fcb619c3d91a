/*
 * Checks how cast state reaches the system's transport controls and how button presses and drags
 * come back. The fixture wires a real CastController to a MediaOverlayWinrt through castEvents,
 * with a recording ITransportControls at the far end. Tests feed in a media status and read the
 * result from `shown`, or call the stored handlers as the system would. The title rule and the
 * state mapping are checked directly on WinrtCastController.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "support/Process.h"
#include "welmo/interface/overlay/winrt/MediaOverlayWinrt.h"
#include "welmo/media/casting/CastController.h"
#include "welmo/settings/Settings.h"
#include "welmo/utils/Logging.h"
#include "welmo/utils/ResourceProvider.h"

namespace welmo {
namespace {

// Records what the overlay shows and lets a test press buttons and drag the timeline.
struct RecordingControls : ITransportControls {
    // Kept apart from the controls because these are handed to their user as a unique_ptr, while
    // the test goes on reading the values.
    struct Shown {
        bool enabled = false;
        bool play = false, pause = false, stop = false;
        TransportDisplay display;
        TransportTimeline timeline;
        MediaPlaybackStatus status = MediaPlaybackStatus::Closed;
        int displayUpdates = 0;
    };
    // Holds only a reference, so the Shown must outlive the controls.
    explicit RecordingControls(Shown& shown) : _shown(shown) {}

    void setEnabled(bool enabled) override { _shown.enabled = enabled; }
    void setPlayEnabled(bool enabled) override { _shown.play = enabled; }
    void setPauseEnabled(bool enabled) override { _shown.pause = enabled; }
    void setStopEnabled(bool enabled) override { _shown.stop = enabled; }
    void updateDisplay(const TransportDisplay& display) override {
        _shown.display = display;
        ++_shown.displayUpdates;
    }
    void updateTimeline(const TransportTimeline& timeline) override { _shown.timeline = timeline; }
    void setPlaybackStatus(MediaPlaybackStatus status) override { _shown.status = status; }
    // Stored rather than called, so `press` and `drag` can be used only after the code under test
    // has registered its handlers.
    void onButtonPressed(ButtonHandler handler) override { press = std::move(handler); }
    void onPlaybackPositionChangeRequested(PositionHandler handler) override { drag = std::move(handler); }

    Shown& _shown;
    ButtonHandler press;
    PositionHandler drag;
};

class WinrtOverlayTest : public ::testing::Test {
protected:
    // HOME is changed before the settings are built, so that whatever they derive from it lands in
    // the scratch folder.
    WinrtOverlayTest() {
        ::setenv("HOME", home.path().c_str(), 1);
        resources = std::make_unique<ResourceProvider>("welmo");
        settings = std::make_unique<Settings>(*resources, settingsEvents);
        controller = std::make_unique<CastController>(*settings, castEvents);
        auto recording = std::make_unique<RecordingControls>(shown);
        // The raw pointer is taken before the move, since `recording` is empty afterwards. It is
        // valid only while the overlay keeps the controls alive.
        controls = recording.get();
        overlay = std::make_unique<MediaOverlayWinrt>(*settings, *controller, std::move(recording));
        castEvents.registerListener(overlay.get(), [this](const CastState& s) { overlay->onCastEvent(s); });
    }

    // Members are destroyed in reverse order: the overlay goes first, then `shown`, which its
    // controls write to, then the controller and settings it refers to, and the scratch home last.
    test::ScratchDir home{"welmo-home-"};
    SettingsEventObserver settingsEvents;
    CastEventObserver castEvents;
    std::unique_ptr<ResourceProvider> resources;
    std::unique_ptr<Settings> settings;
    std::unique_ptr<CastController> controller;
    RecordingControls::Shown shown;
    RecordingControls* controls = nullptr;
    std::unique_ptr<MediaOverlayWinrt> overlay;
};

TEST(WinrtPlaybackStatus, MapsEveryPlayerState) {
    const std::pair<CastPlayerState, MediaPlaybackStatus> table[] = {
        {CastPlayerState::Playing, MediaPlaybackStatus::Playing},
        {CastPlayerState::Paused, MediaPlaybackStatus::Paused},
        {CastPlayerState::Buffering, MediaPlaybackStatus::Changing},
        {CastPlayerState::Idle, MediaPlaybackStatus::Stopped},
        {CastPlayerState::Unknown, MediaPlaybackStatus::Closed},
    };
    // The expected status is printed on a mismatch, which tells the rows apart.
    for (auto [cast, system] : table) {
        EXPECT_EQ(WinrtCastController::toPlaybackStatus(cast), system) << mediaPlaybackStatusName(system);
    }
}

TEST_F(WinrtOverlayTest, WithoutADeviceShowsTheApplicationAndDisablesTheButtons) {
    overlay->run();
    EXPECT_TRUE(shown.enabled);
    EXPECT_FALSE(shown.play || shown.pause || shown.stop);
    EXPECT_EQ(shown.status, MediaPlaybackStatus::Closed);
    // With no media title the application name takes the title line, the subtitle stays empty, and
    // the thumbnail is the icon as a file path rather than a URI.
    EXPECT_EQ(shown.display,
              (TransportDisplay{"Welmo", "", {TransportThumbnail::Source::File, settings->appIconPath().string()}}));
    EXPECT_EQ(shown.timeline.endTime.value(), 0);
}

TEST_F(WinrtOverlayTest, ShowsTheMediaWhileTheReceiverBuffersAndPlays) {
    cast::MediaStatus media;
    media.playerState = CastPlayerState::Buffering;
    media.title = "Big Buck Bunny";
    // The fraction is dropped, not rounded: 596.9 s must come out as 596'000 ms, where rounding to
    // seconds would give 597'000.
    media.duration = 596.9;
    media.currentTime = 30.0;
    media.images = {"http://192.0.2.1/thumb.png"};
    controller->onMediaStatus(media);

    EXPECT_EQ(shown.status, MediaPlaybackStatus::Changing);
    EXPECT_TRUE(shown.play && shown.pause && shown.stop);
    EXPECT_EQ(shown.display.title, "Big Buck Bunny");
    // The media title pushes the application name down to the subtitle. No device name is set, so
    // no parentheses follow it.
    EXPECT_EQ(shown.display.subtitle, "Welmo");
    EXPECT_EQ(shown.display.thumbnail, (TransportThumbnail{TransportThumbnail::Source::Uri, "http://192.0.2.1/thumb.png"}));
    EXPECT_EQ(shown.timeline.endTime.value(), 596'000);
    EXPECT_EQ(shown.timeline.maxSeekTime.value(), 596'000);
    // Only a lower bound, so a position that has moved on past 30 s also passes.
    EXPECT_GE(shown.timeline.position.value(), 30'000);

    media.playerState = CastPlayerState::Playing;
    controller->onMediaStatus(media);
    EXPECT_EQ(shown.status, MediaPlaybackStatus::Playing);
}

TEST_F(WinrtOverlayTest, NamesTheDeviceBesideTheApplication) {
    RecordingControls::Shown other;
    // A second controller with its own Shown, so the fixture's overlay and record stay out of this
    // test.
    WinrtCastController winrt(*settings, *controller, std::make_unique<RecordingControls>(other));
    CastState state;
    state.deviceName = "Living Room";
    EXPECT_EQ(winrt.titleAndSubtitle(state), (std::pair<std::string, std::string>{"Welmo (Living Room)", ""}));
    // Once a media title is present, the same "Welmo (Living Room)" label moves from the title to
    // the subtitle.
    state.mediaState.title = "Big Buck Bunny";
    EXPECT_EQ(winrt.titleAndSubtitle(state), (std::pair<std::string, std::string>{"Big Buck Bunny", "Welmo (Living Room)"}));
}

TEST_F(WinrtOverlayTest, AnUnhandledButtonIsLoggedAndChangesNothing) {
    logging::configure(home.path() / "test.log", false);
    overlay->run();
    controls->press(TransportButton::Next);
    controls->press(TransportButton::Play);  // no device: nothing happens, nothing is logged
    controls->drag(Milliseconds(90'700));
    // Logging is reset before the file is read, and before the fixture removes the folder that
    // holds it.
    logging::reset();
    std::ifstream in(home.path() / "test.log");
    std::stringstream text;
    text << in.rdbuf();
    // The object address after "0x" differs from run to run, so the header is matched up to there
    // and the message separately.
    EXPECT_NE(text.str().find("[WARNING ][WinrtCastController:(0x"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("]: Unhandled button press (button='Next')!\n"), std::string::npos) << text.str();
    // Searches the whole log, so the word may not occur in a record of any kind.
    EXPECT_EQ(text.str().find("Play"), std::string::npos);
    EXPECT_EQ(shown.status, MediaPlaybackStatus::Closed);
}

}  // namespace
}  // namespace welmo
