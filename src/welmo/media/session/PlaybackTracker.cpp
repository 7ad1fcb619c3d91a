/*
 * Turns a series of receiver states into saved resume positions and one end report per file. begin
 * sets the file, observe updates the last position and saves it at intervals, and the end either
 * forgets the entry or saves it a last time.
 */
#include "welmo/media/session/PlaybackTracker.h"

#include "welmo/media/session/ResumePositions.h"

namespace welmo {

std::optional<PlaybackEnd> playbackEndOf(const CastState& state) {
    if (state.isConnectedOrRecoverable() && !state.mediaState.isStopped()) {
        return std::nullopt;
    }
    // FINISHED counts only while the connection holds; a lost one is Stopped whatever idleReason
    // says, so the position is saved.
    if (state.isConnectedOrRecoverable() && state.mediaState.idleReason == "FINISHED") {
        return PlaybackEnd::Finished;
    }
    return PlaybackEnd::Stopped;
}

void PlaybackTracker::begin(const std::filesystem::path& file, Clock::time_point now) {
    _file = file;
    // With no position yet, an idle state left from the previous media cannot end this file.
    _position.reset();
    _duration = Seconds(0);
    _lastSave = now;
}

std::optional<PlaybackEnd> PlaybackTracker::observe(const CastState& state, Clock::time_point now) {
    if (!_file) {
        return std::nullopt;
    }
    const auto end = playbackEndOf(state);
    if (!end) {
        const CastMediaState& media = state.mediaState;
        // The estimate runs on while paused: only a playing position moves.
        _position = media.isPlaying() ? media.adjustedPosition() : media.currentTime;
        _duration = media.duration;
        if (now - _lastSave >= SAVE_INTERVAL) {
            save();
            _lastSave = now;
        }
        return std::nullopt;
    }
    // An end seen before the file played is the end of what played before it.
    if (!_position) {
        return std::nullopt;
    }
    if (*end == PlaybackEnd::Finished) {
        _positions.forget(*_file);
    } else {
        save();
    }
    // Clearing the file makes later idle states return nothing, while position() still answers.
    _file.reset();
    return end;
}

void PlaybackTracker::save() {
    if (_file && _position) {
        _positions.remember(*_file, *_position, _duration);
    }
}

}  // namespace welmo
