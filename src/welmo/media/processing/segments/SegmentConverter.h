#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "welmo/media/processing/segments/SegmentMaker.h"
#include "welmo/utils/Loggable.h"

namespace welmo {

// Makes a segmented stream on demand, on a thread of its own: it works ahead from the segment last
// asked for (the playhead), serves segments already made from the folder, and restarts where a
// request lands far from what it is making. The segments in the folder take at most a bound: past
// it, those farthest behind the playhead go first, then those farthest ahead, and the converter
// waits rather than work further ahead than the bound holds. A segment asked for after it went is
// made again, like a seek. When the disk fills anyway, segments behind the playhead go and the
// conversion goes on; only with none left to drop does it fail. Segments made stay in the folder
// until they go (also for a later converter of the same job there); only their sizes are held in
// memory.
class SegmentConverter : public Loggable {
public:
    // Segments made so far, of all.
    using Progress = std::function<void(std::size_t made, std::size_t total)>;
    using Failure = std::function<void(const std::string& message)>;
    // The input ends well before the plan does: told once.
    using EndedEarly = std::function<void(const EarlyEnd& end)>;

    // A request this many segments ahead of the one being made waits for it; further ahead it
    // restarts the conversion there.
    static constexpr std::size_t WAIT_AHEAD = 2;

    static constexpr std::uint64_t MIB = 1024 * 1024;
    static constexpr std::uint64_t UNBOUNDED = UINT64_MAX;
    // The bound unless one is asked for: the smaller of 2 GiB and a quarter of the space free now
    // in the folder where segments go (or the nearest folder above it that exists).
    static constexpr std::uint64_t DEFAULT_BOUND = 2048 * MIB;
    static std::uint64_t defaultBound(const std::filesystem::path& folder);
    // `mib` when it is set and not 0, else the default.
    static std::uint64_t boundOf(std::optional<std::uint64_t> mib, const std::filesystem::path& folder);

    enum class Status {
        Ready,    // `file` is complete
        Busy,     // not made within the wait
        Missing,  // no such segment
        Failed,   // the conversion failed (see error())
    };
    struct Answer {
        Status status = Status::Missing;
        std::filesystem::path file;
    };

    // Starts converting at the first segment not in the folder yet; `bound` is in bytes.
    SegmentConverter(SegmentJob job, std::filesystem::path folder, Progress progress = {}, Failure failure = {},
                     EndedEarly endedEarly = {}, std::uint64_t bound = UNBOUNDED);
    // Stops the conversion and waits for its thread.
    ~SegmentConverter() override;

    SegmentConverter(const SegmentConverter&) = delete;
    SegmentConverter& operator=(const SegmentConverter&) = delete;

    const SegmentPlan& plan() const { return _maker.job().plan; }
    const std::filesystem::path& folder() const { return _maker.folder(); }
    // The bound in bytes: as made, or lowered to what the disk held when it filled.
    std::uint64_t bound() const;
    std::string playlist() const;
    // Segments made so far, each counted once (some may have gone since).
    std::size_t madeCount() const;
    // Bytes of the segments in the folder now, the init segment's included.
    std::uint64_t storedBytes() const;
    std::optional<std::string> error() const;

    // The segment's file, waiting at most `wait` for it to be made.
    Answer segment(std::size_t index, std::chrono::milliseconds wait);
    // The init segment, written with the first segment of the first run.
    Answer init(std::chrono::milliseconds wait);
    // Ends the conversion; answers stay available for what was made.
    void stop();
    // Ends the conversion and waits for its thread; close() also removes the folder. Not from
    // the callbacks.
    void end();
    void close();

private:
    void _work();
    bool _segmentDone(std::size_t index);
    // These hold _mutex.
    void _restartAt(std::size_t index);
    // Whether segment `index` may be made now, after dropping what the bound asks to make room.
    bool _mayMake(std::size_t index);
    // Drops one segment behind the playhead (the farthest), or with `ahead` one beyond `after`
    // (the farthest); false when there is none.
    bool _dropOne(std::size_t protectedUpTo, bool ahead);
    void _drop(std::size_t index);
    // The first segment missing from the playhead on, or before it while the bound has room.
    std::optional<std::size_t> _nextMissing() const;
    // Room for the next segment and its part file while it is written.
    bool _hasRoom() const { return _stored + 2 * _largest <= _bound; }
    // After a failed write, when the disk is full: drops segments behind the playhead, or
    // without any, those beyond the next one (and keeps the store to what the disk holds then);
    // true when it dropped any, and the conversion is to go on.
    bool _freeFullDisk();

    SegmentMaker _maker;
    Progress _progress;
    Failure _failure;
    EndedEarly _endedEarly;
    bool _toldEarlyEnd = false;  // the conversion thread's alone

    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<bool> _made;       // in the folder
    std::vector<bool> _madeOnce;   // made at some time
    std::vector<std::uint64_t> _sizes;
    std::size_t _madeCount = 0;
    std::uint64_t _bound;
    std::uint64_t _stored = 0;
    std::uint64_t _largest = 0;  // of the segments made so far: what the next one may take
    bool _initCounted = false;
    std::size_t _playhead = 0;   // the segment last asked for
    std::optional<std::size_t> _position;  // the segment the run is making, while one runs
    std::optional<std::size_t> _next;      // where the next run starts
    std::optional<std::string> _error;
    bool _quit = false;
    std::atomic<bool> _stopRun{false};
    std::thread _thread;
};

}  // namespace welmo
