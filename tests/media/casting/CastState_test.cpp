/*
 * Checks how CastState builds one picture from partial reports: connection, media and receiver
 * statuses each go through update() and change their own share of it. Items a report leaves out
 * keep their old values, except the thumbnail, which a media status without images clears. Each
 * media status also stamps the position, from which the current position is later extrapolated.
 * The device's volume and the stream's volume are kept apart throughout. Most tests pass the time
 * in, so their results don't depend on the clock.
 */
#include <gtest/gtest.h>

#include "welmo/media/casting/CastState.h"
#include "welmo/media/casting/cast/CastProtocol.h"

namespace welmo {
namespace {

// The values are chosen to expose mistakes: the skip and queue flags differ within each pair, the
// times have fractions that must be cut off, the volume differs from the default 1.0, and of two
// images the first has to win.
cast::MediaStatus fullMediaStatus() {
    cast::MediaStatus status;
    status.supportsPause = true;
    status.supportsSeek = true;
    status.supportsStreamMute = true;
    status.supportsStreamVolume = true;
    status.supportsSkipForward = false;
    status.supportsSkipBackward = true;
    status.supportsQueueNext = false;
    status.supportsQueuePrevious = true;
    status.volumeMuted = true;
    status.volumeLevel = 0.8;
    status.playerState = CastPlayerState::Playing;
    status.duration = 61.99;
    status.currentTime = 12.9;
    status.title = "Movie";
    status.images = {"http://h/thumb.png", "http://h/second.png"};
    status.contentId = "http://h/movie.mp4";
    return status;
}

TEST(CastState, StartsDisconnectedWithDefaults) {
    const CastState state;
    EXPECT_EQ(state.connection, CastConnectionState::Disconnected);
    EXPECT_FALSE(state.deviceName);
    EXPECT_EQ(state.capabilities, CastCapabilities{});
    EXPECT_FALSE(state.capabilities.canPause || state.capabilities.canSeek || state.capabilities.canQueuePrevious);
    const CastMediaState& media = state.mediaState;
    EXPECT_FALSE(media.volumeMuted);
    EXPECT_DOUBLE_EQ(media.volumeLevel, 1.0);
    // Unknown is the state before any report, and it counts as stopped, as isStopped() confirms
    // below.
    EXPECT_EQ(media.playerState, CastPlayerState::Unknown);
    EXPECT_EQ(media.duration.value(), 0);
    EXPECT_EQ(media.currentTime.value(), 0);
    EXPECT_EQ(media.duration.name(), "Seconds");
    EXPECT_TRUE(media.title.empty() && media.displayName.empty() && media.iconUrl.empty() && media.imageUrl.empty());
    EXPECT_FALSE(media.contentUrl);
    EXPECT_FALSE(media.lastPositionUpdateTimestamp);
    EXPECT_FALSE(state.isConnected());
    EXPECT_FALSE(state.isConnectedOrRecoverable());
    EXPECT_TRUE(media.isStopped());
    // Without a timestamp no elapsed time is added, so the position stays at 0 instead of growing
    // by the clock's seconds.
    EXPECT_EQ(media.adjustedPosition().value(), 0);
}

// A connection being set up already counts as connected, and a lost one is not connected but
// recoverable. After a disconnect or a failure neither holds.
TEST(CastState, ConnectionStatusesMapOntoTheMembers) {
    struct Case {
        const char* text;
        CastConnectionState member;
        bool connected;
        bool recoverable;
    };
    const Case cases[] = {
        {"CONNECTING", CastConnectionState::Connecting, true, true},
        {"CONNECTED", CastConnectionState::Connected, true, true},
        {"LOST", CastConnectionState::Lost, false, true},
        {"DISCONNECTED", CastConnectionState::Disconnected, false, false},
        {"FAILED", CastConnectionState::Failed, false, false},
        {"FAILED_RESOLVE", CastConnectionState::FailedResolve, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CastState state;
        // The state starts with a value other than the expected one, otherwise an update() that
        // did nothing would pass. Lost is the usual start, so the Lost case begins from Connected.
        state.connection = c.member == CastConnectionState::Lost ? CastConnectionState::Connected
                                                                 : CastConnectionState::Lost;
        state.update(cast::ConnectionStatus{c.member, ""});
        EXPECT_EQ(state.connection, c.member);
        EXPECT_EQ(state.isConnected(), c.connected);
        EXPECT_EQ(state.isConnectedOrRecoverable(), c.recoverable);
        EXPECT_EQ(toString(c.member), c.text);
        EXPECT_EQ(castConnectionStateFromString(c.text), c.member);
    }
    // A text outside the members names none.
    EXPECT_FALSE(castConnectionStateFromString("connected"));
}

// In each row exactly one of playing, paused and stopped holds. Buffering counts as playing, Idle
// and Unknown as stopped.
TEST(CastState, PlayerStatesMapOntoTheMembers) {
    struct Case {
        const char* text;
        CastPlayerState member;
        bool playing;
        bool paused;
        bool stopped;
    };
    const Case cases[] = {
        {"PLAYING", CastPlayerState::Playing, true, false, false},
        {"BUFFERING", CastPlayerState::Buffering, true, false, false},
        {"PAUSED", CastPlayerState::Paused, false, true, false},
        {"IDLE", CastPlayerState::Idle, false, false, true},
        {"UNKNOWN", CastPlayerState::Unknown, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CastState state;
        // Again the start differs from the target, so that the update has to make the change.
        state.mediaState.playerState = c.member == CastPlayerState::Paused ? CastPlayerState::Playing
                                                                          : CastPlayerState::Paused;
        cast::MediaStatus status;
        status.playerState = c.member;
        state.update(status);
        EXPECT_EQ(state.mediaState.playerState, c.member);
        EXPECT_EQ(state.mediaState.isPlaying(), c.playing);
        EXPECT_EQ(state.mediaState.isPaused(), c.paused);
        EXPECT_EQ(state.mediaState.isStopped(), c.stopped);
        EXPECT_EQ(toString(c.member), c.text);
    }
    // The receiver's words, through the parser: one outside the protocol counts as absent and keeps
    // the state, and so does the client's own word for a state not reported.
    const struct {
        const char* word;
        CastPlayerState after;
    } words[] = {{"BUFFERING", CastPlayerState::Buffering}, {"REWINDING", CastPlayerState::Paused},
                 {"UNKNOWN", CastPlayerState::Paused}};
    // An Unknown set directly in a status does take effect, as the cases above show. The same word
    // sent by a receiver is dropped by the parser, so Paused remains.
    for (const auto& w : words) {
        SCOPED_TRACE(w.word);
        CastState state;
        state.mediaState.playerState = CastPlayerState::Paused;
        const auto parsed = cast::parseMediaStatuses(
            nlohmann::json{{"status", {{{"mediaSessionId", 1}, {"playerState", w.word}}}}});
        // An unusable player state must not discard the entry it stands in, and the index below
        // needs that entry to exist.
        ASSERT_EQ(parsed.size(), 1u);
        state.update(parsed[0]);
        EXPECT_EQ(state.mediaState.playerState, w.after);
    }
}

TEST(CastState, MediaStatusFillsEveryItemAndStampsThePosition) {
    CastState state;
    const TimeUnit now = Seconds(1'700'000'000);
    // Passing the time in makes the stamp an exact value to compare with.
    state.update(fullMediaStatus(), now);

    // The same sequence of values that fullMediaStatus() gives its flags, compared as a whole.
    const CastCapabilities expected{true, true, true, true, false, true, false, true};
    EXPECT_EQ(state.capabilities, expected);
    const CastMediaState& media = state.mediaState;
    EXPECT_TRUE(media.streamVolumeMuted);
    EXPECT_DOUBLE_EQ(media.streamVolumeLevel, 0.8);
    EXPECT_FALSE(media.volumeMuted) << "the device's volume is the receiver status's";
    EXPECT_DOUBLE_EQ(media.volumeLevel, 1.0);
    EXPECT_EQ(media.playerState, CastPlayerState::Playing);
    // Fractions are cut off, not rounded: 61.99 becomes 61 and 12.9 becomes 12.
    EXPECT_EQ(media.duration.value(), 61);
    EXPECT_EQ(media.currentTime.value(), 12);
    EXPECT_EQ(media.title, "Movie");
    EXPECT_EQ(media.imageUrl, "http://h/thumb.png");
    EXPECT_EQ(media.contentUrl, "http://h/movie.mp4");
    ASSERT_TRUE(media.lastPositionUpdateTimestamp);
    EXPECT_EQ(media.lastPositionUpdateTimestamp->value(), now.value());
    // A media status says nothing about the connection, so that stays at its default even while
    // media plays.
    EXPECT_EQ(state.connection, CastConnectionState::Disconnected);
}

// The elapsed time is added even while paused or idle, so a caller who wants a standing position
// must look at the player state as well.
TEST(CastState, AdjustedPositionAddsTheElapsedSecondsInEveryPlayerState) {
    const TimeUnit stamped = Seconds(1'700'000'000);
    for (const auto player :
         {CastPlayerState::Playing, CastPlayerState::Paused, CastPlayerState::Buffering, CastPlayerState::Idle}) {
        SCOPED_TRACE(toString(player));
        CastState state;
        auto status = fullMediaStatus();
        status.playerState = player;
        state.update(status, stamped);
        // The stored position is 12, as the fraction of 12.9 is already gone, and 12 + 3 gives 15.
        // The next line gives 12 + 100 = 112, well past the duration of 61.
        EXPECT_EQ(state.mediaState.adjustedPositionAt(stamped + 3).value(), 15);
        EXPECT_EQ(state.mediaState.adjustedPositionAt(stamped + 100).value(), 112) << "not limited to the duration";
    }
    CastMediaState backwards;
    backwards.currentTime = Seconds(2);
    backwards.lastPositionUpdateTimestamp = stamped;
    // A clock that reads earlier than the stamp gives a negative elapsed time: 2 - 5 = -3.
    EXPECT_EQ(backwards.adjustedPositionAt(stamped - 5).value(), -3) << "not limited to zero";
}

TEST(CastState, MediaStatusWithTheWallClock) {
    CastState state;
    // The real clock can't be predicted, so the stamp is checked to lie between two readings taken
    // around the update. Both bounds include equality, as all three readings often fall within the
    // same second.
    const TimeUnit before = wallClockSeconds();
    state.update(fullMediaStatus());
    const TimeUnit after = wallClockSeconds();
    ASSERT_TRUE(state.mediaState.lastPositionUpdateTimestamp);
    EXPECT_GE(*state.mediaState.lastPositionUpdateTimestamp, before);
    EXPECT_LE(*state.mediaState.lastPositionUpdateTimestamp, after);
    const TimeUnit position = state.mediaState.adjustedPosition();
    EXPECT_GE(position, Seconds(12));
    // The clock is read again after the position was computed, and `before` is no later than the
    // stamp. The allowed time is thus at least the time that was added, even if a second ticks
    // over in between.
    EXPECT_LE(position, Seconds(12) + (wallClockSeconds() - before));
}

TEST(CastState, AbsentItemsKeepTheirValuesButMissingImagesClearTheThumbnail) {
    CastState state;
    state.update(fullMediaStatus(), Seconds(100));

    cast::MediaStatus sparse;
    // The time is the one item set here, and the missing images are what clears the thumbnail
    // checked below.
    sparse.currentTime = 20.5;
    state.update(sparse, Seconds(200));
    // A reference, so the checks after the receiver updates see the new values and not a copy from
    // this point.
    const CastMediaState& media = state.mediaState;
    EXPECT_EQ(media.title, "Movie");
    EXPECT_EQ(media.duration.value(), 61);
    EXPECT_EQ(media.playerState, CastPlayerState::Playing);
    EXPECT_EQ(media.contentUrl, "http://h/movie.mp4");
    EXPECT_TRUE(state.capabilities.canSeek);
    EXPECT_EQ(media.currentTime.value(), 20);
    EXPECT_EQ(media.lastPositionUpdateTimestamp->value(), 200);
    EXPECT_EQ(media.imageUrl, "");

    cast::ReceiverStatus receiver;
    receiver.displayName = "Default Media Receiver";
    receiver.iconUrl = "http://h/icon.png";
    state.update(receiver);
    cast::ReceiverStatus volumeOnly;
    volumeOnly.volumeLevel = 0.5;
    // The second receiver status has no name or icon, so those of the first must survive.
    state.update(volumeOnly);
    EXPECT_EQ(media.displayName, "Default Media Receiver");
    EXPECT_EQ(media.iconUrl, "http://h/icon.png");
    // The full media status had its mute flag set, but that belongs to the stream and doesn't
    // reach the device's flag.
    EXPECT_FALSE(media.volumeMuted);
    EXPECT_DOUBLE_EQ(media.volumeLevel, 0.5);
    EXPECT_EQ(media.title, "Movie") << "a receiver status leaves the media items alone";
}

// The receiver status carries the device's volume, a media status only the stream's (nearly
// always full): whatever order they come in, what is shown and stepped stays the device's.
TEST(CastState, AMediaStatusNeverOverwritesTheDeviceVolume) {
    cast::MediaStatus media;
    media.volumeLevel = 1.0;
    media.volumeMuted = false;
    cast::ReceiverStatus receiver;
    receiver.volumeLevel = 0.3;
    receiver.volumeMuted = true;

    CastState state;
    // The receiver status goes first because a media status that wrongly wrote the device's volume
    // would then replace 0.3 with 1.0.
    state.update(receiver);
    state.update(media);
    EXPECT_DOUBLE_EQ(state.mediaState.volumeLevel, 0.3);
    EXPECT_TRUE(state.mediaState.volumeMuted);
    EXPECT_DOUBLE_EQ(state.mediaState.streamVolumeLevel, 1.0);
    EXPECT_FALSE(state.mediaState.streamVolumeMuted);

    // Given together, the media status is applied after the receiver status.
    CastState together;
    const cast::ConnectionStatus connected{CastConnectionState::Connected, ""};
    // The arguments are listed media first, which is not the order in which they are applied.
    together.update(&media, &receiver, &connected);
    EXPECT_DOUBLE_EQ(together.mediaState.volumeLevel, 0.3);
    EXPECT_EQ(together.connection, CastConnectionState::Connected);

    // Clearing the media keeps the device's volume and nothing else.
    state.update(fullMediaStatus());
    CastMediaState expected;
    expected.volumeLevel = 0.3;
    expected.volumeMuted = true;
    // The expected value is a default state with the two device volume items set, so the title,
    // the times and the stream volume of 0.8 must all be back at their defaults.
    EXPECT_EQ(state.mediaState.withoutMedia(), expected);
}

}  // namespace
}  // namespace welmo
