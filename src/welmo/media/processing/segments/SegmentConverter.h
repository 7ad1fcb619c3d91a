#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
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
// asked for, serves segments already made from the folder, and restarts where a request lands far
// from what it is making. Segments made stay in the folder (also for a later converter of the same
// job there); only a flag per segment is held in memory.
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

    // Starts converting at the first segment not in the folder yet.
    SegmentConverter(SegmentJob job, std::filesystem::path folder, Progress progress = {}, Failure failure = {},
                     EndedEarly endedEarly = {});
    // Stops the conversion and waits for its thread.
    ~SegmentConverter() override;

    SegmentConverter(const SegmentConverter&) = delete;
    SegmentConverter& operator=(const SegmentConverter&) = delete;

    const SegmentPlan& plan() const { return _maker.job().plan; }
    std::string playlist() const;
    std::size_t madeCount() const;
    std::optional<std::string> error() const;

    // The segment's file, waiting at most `wait` for it to be made.
    Answer segment(std::size_t index, std::chrono::milliseconds wait);
    // The init segment, written with the first segment of the first run.
    Answer init(std::chrono::milliseconds wait);
    // Ends the conversion; answers stay available for what was made.
    void stop();

private:
    void _work();
    bool _segmentDone(std::size_t index);
    void _restartAt(std::size_t index);  // holds _mutex

    SegmentMaker _maker;
    Progress _progress;
    Failure _failure;
    EndedEarly _endedEarly;
    bool _toldEarlyEnd = false;  // the conversion thread's alone

    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<bool> _made;
    std::size_t _madeCount = 0;
    std::optional<std::size_t> _position;  // the segment the run is making, while one runs
    std::optional<std::size_t> _next;      // where the next run starts
    std::optional<std::string> _error;
    bool _quit = false;
    std::atomic<bool> _stopRun{false};
    std::thread _thread;
};

}  // namespace welmo
