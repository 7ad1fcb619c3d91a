#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "welmo/media/casting/CastState.h"
#include "welmo/utils/chrono/TimeUnit.h"

namespace welmo {

class ResumePositions;

// How the media on the receiver ended: played to its end (the receiver said FINISHED), or
// stopped any other way (a stop, another load, the connection gone).
enum class PlaybackEnd { Finished, Stopped };

// The end the state shows of media that played; nothing while media is loaded.
std::optional<PlaybackEnd> playbackEndOf(const CastState& state);

// Follows the file that plays and keeps its resume position: every SAVE_INTERVAL while it plays,
// when it ends (forgotten when it finished) and when asked (closing, a signal). The front end
// feeds it the states it shows, on one thread.
class PlaybackTracker {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds SAVE_INTERVAL{30};

    explicit PlaybackTracker(ResumePositions& positions) : _positions(positions) {}

    // `file` starts playing: what is seen from now on is its playback.
    void begin(const std::filesystem::path& file, Clock::time_point now = Clock::now());
    // The state now. Returns the end, once, when the media that played is over.
    std::optional<PlaybackEnd> observe(const CastState& state, Clock::time_point now = Clock::now());
    // Keeps the position last seen, now.
    void save();
    // Follows nothing more (without saving).
    void end() { _file.reset(); }

    const std::optional<std::filesystem::path>& file() const { return _file; }
    // Where the file was last seen playing.
    std::optional<TimeUnit> position() const { return _position; }

private:
    ResumePositions& _positions;
    std::optional<std::filesystem::path> _file;
    std::optional<TimeUnit> _position;
    TimeUnit _duration = Seconds(0);
    Clock::time_point _lastSave;
};

}  // namespace welmo
