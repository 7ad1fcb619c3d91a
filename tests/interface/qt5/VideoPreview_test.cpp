/*
 * Checks the muted local preview that accompanies a cast: it loads the published movie when
 * enabled, follows the receiver's player state and position, and shows a logo otherwise. The real
 * media player is reached through inspectPlayer(), which runs a callable on the preview's thread
 * and returns once it is done. Player changes arrive with a delay, so tests wait for a state or
 * position while events are processed. Log lines serve as evidence of how often a load or a seek
 * took place.
 */
#include "welmo/interface/qt5/viewModel/VideoPreviewViewModel.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QLabel>
#include <QMediaPlayer>
#include <QVideoWidget>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "support/LogCapture.h"
#include "InterfaceFixture.h"
#include "welmo/media/streaming/MediaServer.h"
#include "welmo/utils/Logging.h"

namespace welmo {
namespace {

using namespace std::chrono_literals;

using test::LogCapture;

// Long enough to drift by seconds, small enough to stay cheap.
test::ClipSpec previewClip() {
    test::ClipSpec recipe;
    recipe.width = 96;
    recipe.height = 64;
    recipe.fps = 10;
    // The seek cases park the player at up to 13000 ms, so the clip has to be longer than 13 s.
    recipe.duration = 14;
    recipe.channelLayout = "mono";
    return recipe;
}

class VideoPreviewTest : public test::InterfaceTest {
protected:
    // The movie is published before the tests enable the preview, because that is when the preview
    // picks it up. The log capture is attached last, as it needs the finished preview.
    void SetUp() override {
        test::InterfaceTest::SetUp();
        movie = test::makeClip(previewClip());
        ASSERT_FALSE(movie.empty());
        services().mediaServer.mediaContent().setMovieFile(movie);
        window = std::make_unique<QWidget>();
        preview = std::make_unique<VideoPreviewViewModel>(window.get(), uiServices());
        logs = std::make_unique<LogCapture>(*preview);
        window->show();
    }

    // Runs against the order of SetUp: the capture refers to the preview, and the preview was
    // built on the window and the services.
    void TearDown() override {
        logs.reset();
        preview.reset();
        window.reset();
        test::InterfaceTest::TearDown();
    }

    QLabel* logo() { return test::child<QLabel>(preview->view(), "labelImageLogo"); }

    // What `read` gives of the current player (null after cleanup), on the preview's thread once
    // it has done what it was asked.
    template <typename Read>
    auto ofPlayer(Read read) {
        // `read(nullptr)` only names the result type and is not run. The value is filled by
        // reference, which works because inspectPlayer() returns after the callable has run.
        decltype(read(nullptr)) value{};
        preview->inspectPlayer([&](QMediaPlayer* p) { value = read(p); });
        return value;
    }
    // The one reader that may be used after cleanup(): it passes the pointer on, while the ones
    // below dereference it.
    QMediaPlayer* player() { return ofPlayer([](QMediaPlayer* p) { return p; }); }
    QMediaPlayer::State state() { return ofPlayer([](QMediaPlayer* p) { return p->state(); }); }
    qint64 position() { return ofPlayer([](QMediaPlayer* p) { return p->position(); }); }
    QMediaContent media() { return ofPlayer([](QMediaPlayer* p) { return p->media(); }); }
    bool playerMuted() { return ofPlayer([](QMediaPlayer* p) { return p->isMuted(); }); }

    // Polls for up to 10 s and returns false instead of failing, so the caller decides whether the
    // test can go on.
    bool waitForState(QMediaPlayer::State wanted) {
        return test::processEventsUntil([&] { return state() == wanted; }, 10s);
    }
    // Parks the paused player at `ms` and waits until it reports being there.
    void placeAt(qint64 ms) {
        // The player must be paused, or the position would run past `ms` and the exact comparison
        // might never hold. A failed ASSERT here leaves this helper only, not the test that called
        // it.
        preview->inspectPlayer([ms](QMediaPlayer* p) { p->setPosition(ms); });
        ASSERT_TRUE(test::processEventsUntil([&] { return position() == ms; }, 10s))
            << "at " << position() << " ms, wanted " << ms;
    }

    std::filesystem::path movie;
    std::unique_ptr<QWidget> window;
    std::unique_ptr<VideoPreviewViewModel> preview;
    std::unique_ptr<LogCapture> logs;
};

TEST_F(VideoPreviewTest, StartsWithTheLogoAndAnEmptyMutedPlayer) {
    EXPECT_FALSE(logo()->isHidden());
    EXPECT_FALSE(logo()->pixmap(Qt::ReturnByValue).isNull());
    EXPECT_TRUE(preview->videoWidget()->isHidden());
    // A player exists before there is a movie, so readers such as state() work from the start.
    ASSERT_NE(player(), nullptr);
    EXPECT_TRUE(media().isNull());
    EXPECT_TRUE(playerMuted());
}

TEST_F(VideoPreviewTest, LoadsThePublishedMovieOnceAndUnloadsOnTheNextOtherEvent) {
    preview->enable(true);
    QMediaPlayer* loaded = player();
    // Repeated enabling must not load again, which would throw the preview back to the beginning:
    // the player stays the same and the load is logged once.
    preview->enable(true);
    preview->enable(true);

    EXPECT_EQ(player(), loaded);
    EXPECT_EQ(media().request().url(), QUrl::fromLocalFile(QString::fromStdString(movie.string())));
    EXPECT_TRUE(playerMuted());
    EXPECT_TRUE(logo()->isHidden());
    EXPECT_FALSE(preview->videoWidget()->isHidden());
    EXPECT_EQ(logs->count("Reloading a media content."), 1);

    preview->enable(false);
    // Disabling puts a fresh player in place of the old one instead of emptying it, so nothing of
    // the last movie is carried over.
    EXPECT_NE(player(), loaded);
    EXPECT_TRUE(media().isNull());
    EXPECT_TRUE(playerMuted());
    EXPECT_FALSE(logo()->isHidden());
    EXPECT_TRUE(preview->videoWidget()->isHidden());
}

TEST_F(VideoPreviewTest, FollowsTheReceiversPlayerState) {
    // Without media nothing is applied, and the state is not taken as applied either.
    preview->setPlayerState(CastPlayerState::Playing);
    EXPECT_EQ(state(), QMediaPlayer::StoppedState);

    preview->enable(true);
    // Buffering pauses, and Idle and Unknown both stop. Playing is put back between Buffering and
    // Paused and between Idle and Unknown, because the two of each pair have the same result and
    // the second would otherwise prove nothing.
    const struct {
        CastPlayerState receiver;
        QMediaPlayer::State preview;
    } steps[] = {
        {CastPlayerState::Playing, QMediaPlayer::PlayingState},
        {CastPlayerState::Buffering, QMediaPlayer::PausedState},
        {CastPlayerState::Playing, QMediaPlayer::PlayingState},
        {CastPlayerState::Paused, QMediaPlayer::PausedState},
        {CastPlayerState::Idle, QMediaPlayer::StoppedState},
        {CastPlayerState::Playing, QMediaPlayer::PlayingState},
        {CastPlayerState::Unknown, QMediaPlayer::StoppedState},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(toString(step.receiver)));
        preview->setPlayerState(step.receiver);
        EXPECT_TRUE(waitForState(step.preview)) << "state " << state();
    }

    // A state already applied is not applied again.
    preview->setPlayerState(CastPlayerState::Paused);
    ASSERT_TRUE(waitForState(QMediaPlayer::PausedState));
    // Starts the player behind the preview's back. If the repeated Paused were applied, the player
    // would be paused again.
    preview->inspectPlayer([](QMediaPlayer* p) { p->play(); });
    preview->setPlayerState(CastPlayerState::Paused);
    EXPECT_EQ(state(), QMediaPlayer::PlayingState);
}

TEST_F(VideoPreviewTest, PlaysThePictureWithoutASoundDevice) {
    preview->enable(true);
    preview->setPlayerState(CastPlayerState::Playing);
    // Reaching 1500 ms shows that playback advances and did not merely report the playing state.
    // The message carries the player's status and error, since a timeout alone would not tell the
    // cause.
    EXPECT_TRUE(test::processEventsUntil([&] { return position() >= 1500; }, 15s))
        << "position " << position() << " ms, status " << ofPlayer([](QMediaPlayer* p) { return p->mediaStatus(); })
        << ", error " << ofPlayer([](QMediaPlayer* p) { return p->errorString(); }).toStdString();
    EXPECT_EQ(state(), QMediaPlayer::PlayingState);
    EXPECT_EQ(ofPlayer([](QMediaPlayer* p) { return p->error(); }), QMediaPlayer::NoError);
    EXPECT_TRUE(ofPlayer([](QMediaPlayer* p) { return p->isVideoAvailable(); }));
    // The frames reach the window.
    EXPECT_TRUE(test::processEventsUntil([&] {
        const QImage shot = preview->videoWidget()->grab().toImage();
        // The widget is black until a frame is drawn, so another colour in the middle means that a
        // picture arrived.
        return shot.pixelColor(shot.rect().center()) != QColor(Qt::black);
    }, 10s));
}

// A repeated state is skipped, so the last one has to be forgotten between streams. Otherwise a
// second stream that also begins with Playing would stay stopped.
TEST_F(VideoPreviewTest, ANewStreamFollowsTheReceiversFirstStateEvenIfItIsTheLastOne) {
    preview->enable(true);
    preview->setPlayerState(CastPlayerState::Playing);
    ASSERT_TRUE(waitForState(QMediaPlayer::PlayingState));
    preview->enable(false);

    preview->enable(true);
    // Loading alone does not start the preview; it waits for the receiver's first state.
    EXPECT_EQ(state(), QMediaPlayer::StoppedState);
    preview->setPlayerState(CastPlayerState::Playing);
    EXPECT_TRUE(waitForState(QMediaPlayer::PlayingState));
}

// The preview's position is cut to whole seconds before the comparison. Against 11 s, 12999 ms
// counts as 12 and is one away, so it stays, while 9999 ms counts as 9 and is two away, so it
// seeks although the real gap is 1001 ms.
TEST_F(VideoPreviewTest, SeeksOnlyWhenTwoOrMoreWholeSecondsAway) {
    const struct {
        int receiver;  // seconds
        qint64 preview;  // milliseconds
        bool seeks;
    } cases[] = {
        {11, 10000, false}, {11, 12000, false}, {11, 12999, false}, {11, 10999, false}, {11, 9000, true},
        {11, 9999, true},   {11, 13000, true},  {0, 1000, false},   {0, 1999, false},   {0, 2000, true},
    };
    preview->enable(true);
    // Paused, so the position cannot move between placing the player and checking it.
    preview->setPlayerState(CastPlayerState::Paused);
    ASSERT_TRUE(waitForState(QMediaPlayer::PausedState));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.receiver) + " s against " + std::to_string(c.preview) + " ms");
        placeAt(c.preview);
        // Taken after placing the player, so that only lines logged by the update itself are
        // counted.
        const auto before = logs->lines().size();
        preview->updateVideoPosition(Seconds(c.receiver));
        if (c.seeks) {
            EXPECT_EQ(position(), c.receiver * 1000);
            ASSERT_EQ(logs->lines().size(), before + 1);
            // The old position is logged in whole seconds too: from 9999 ms the line reads
            // Seconds(9) -> Seconds(11).
            EXPECT_EQ(logs->lines().back(), "Updating preview position: Seconds(" + std::to_string(c.preview / 1000) +
                                                ") -> Seconds(" + std::to_string(c.receiver) + ")");
        } else {
            EXPECT_EQ(position(), c.preview);
            EXPECT_EQ(logs->lines().size(), before);
        }
    }
}

TEST_F(VideoPreviewTest, AnUnplayableMovieIsLoggedAndTheVideoAreaStays) {
    const auto missing = root() / "gone.mp4";
    // Replaces the movie from SetUp before enabling, so the preview is given a path at which no
    // file was made.
    services().mediaServer.mediaContent().setMovieFile(missing);
    preview->enable(true);
    preview->setPlayerState(CastPlayerState::Playing);
    EXPECT_TRUE(test::processEventsUntil([&] {
        const auto lines = logs->lines();
        // rfind() with position 0 tests whether the line starts with the text.
        return std::any_of(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.rfind("Media player error: ", 0) == 0; });
    }, 10s));
    // The name is taken from the player's own error, so the test does not depend on which error
    // the platform reports for a missing file, only on its being logged once.
    EXPECT_EQ(logs->count("Media player error: " + mediaPlayerErrorToStr(ofPlayer([](QMediaPlayer* p) { return p->error(); }))), 1);
    EXPECT_FALSE(preview->videoWidget()->isHidden());
}

// The function takes a plain int, so values outside the enumeration are accepted and keep their
// number: ServiceMissingError is 5, and one more gives Unknown(6).
TEST(MediaPlayerErrorToStr, NamesTheErrorsAndNumbersTheRest) {
    const std::pair<int, const char*> cases[] = {
        {QMediaPlayer::NoError, "NoError"},
        {QMediaPlayer::ResourceError, "ResourceError"},
        {QMediaPlayer::FormatError, "FormatError"},
        {QMediaPlayer::NetworkError, "NetworkError"},
        {QMediaPlayer::AccessDeniedError, "AccessDeniedError"},
        {QMediaPlayer::ServiceMissingError, "ServiceMissingError"},
        {QMediaPlayer::ServiceMissingError + 1, "Unknown(6)"},
        {-1, "Unknown(-1)"},
    };
    for (const auto& [code, name] : cases) {
        EXPECT_EQ(mediaPlayerErrorToStr(code), name);
    }
}

TEST_F(VideoPreviewTest, EveryNewPlayerIsMutedAtItsDefaultVolumeAndTellsTheCallbacks) {
    std::vector<bool> mutes;
    std::vector<int> volumes;
    // Set before enabling, so that the new player's first report is caught. The callbacks write to
    // locals of this test.
    preview->setMuteCallback([&](bool muted) { mutes.push_back(muted); });
    preview->setVolumeCallback([&](int volume) { volumes.push_back(volume); });

    preview->enable(true);
    EXPECT_TRUE(test::processEventsUntil([&] { return !mutes.empty(); }));
    EXPECT_EQ(mutes, std::vector<bool>{true});
    preview->setMuted(false);
    preview->setVolume(40);
    EXPECT_TRUE(test::processEventsUntil([&] { return mutes.size() == 2 && !volumes.empty(); }));
    EXPECT_EQ(mutes.back(), false);
    EXPECT_EQ(volumes.back(), 40);
    EXPECT_FALSE(preview->muted());
    EXPECT_EQ(preview->volume(), 40);

    // Both calls report a mute, which makes four reports in all. The 40 and the unmuting from
    // before are not carried over: the player is muted again and back at 100.
    preview->enable(false);
    preview->enable(true);
    EXPECT_TRUE(preview->muted());
    EXPECT_EQ(preview->volume(), 100);
    EXPECT_TRUE(test::processEventsUntil([&] { return mutes.size() == 4; }));
    EXPECT_EQ(mutes, (std::vector<bool>{true, false, true, true}));
}

TEST_F(VideoPreviewTest, CleanupReleasesThePlayerForGood) {
    preview->enable(true);
    preview->enable(false);
    // Unlike disabling, this leaves no new player behind.
    preview->cleanup();
    EXPECT_EQ(player(), nullptr);

    // Nothing touches a released player.
    preview->setPlayerState(CastPlayerState::Playing);
    preview->updateVideoPosition(Seconds(30));
    preview->setMuted(false);
    preview->setVolume(10);
    // These are the answers without a player, not the values just set: the volume is 0 although 10
    // was asked for.
    EXPECT_FALSE(preview->muted());
    EXPECT_EQ(preview->volume(), 0);
    EXPECT_FALSE(logo()->isHidden());
}

}  // namespace
}  // namespace welmo
