/*
 * Keeps a folder of stream segments filled around the segment last requested. Callers of segment()
 * and init() share the state under _mutex with one conversion thread and meet it through _changed:
 * a request moves the playhead and may set _next, _work() starts a run there, and _segmentDone()
 * records each file and decides whether the run goes on. Before a segment is made, _mayMake()
 * drops others until the byte bound has room, or has the thread wait. A failed run ends the thread
 * unless space could be freed on a full disk.
 */
#include "welmo/media/processing/segments/SegmentConverter.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "welmo/media/processing/FfmpegUtils.h"
#include "welmo/media/processing/MediaException.h"
#include "welmo/media/processing/segments/HlsPlaylist.h"
#include "welmo/utils/Logging.h"

namespace welmo {

namespace fs = std::filesystem;

namespace {
// Below this much free space, or twice the largest segment, a failed write met a full disk.
constexpr std::uint64_t FULL_DISK_MARGIN = 64 * 1024;
}  // namespace

// Free space can only be queried on an existing path, hence the climb to the nearest existing
// parent. With 4 GiB free the bound is 1 GiB; from 8 GiB on it is 2 GiB.
std::uint64_t SegmentConverter::defaultBound(const fs::path& folder) {
    fs::path existing = folder;
    std::error_code error;
    while (!existing.empty() && !fs::exists(existing, error) && existing.has_parent_path() &&
           existing.parent_path() != existing) {
        existing = existing.parent_path();
    }
    const fs::space_info space = fs::space(existing, error);
    if (error) {
        return DEFAULT_BOUND;
    }
    return std::min<std::uint64_t>(DEFAULT_BOUND, space.available / 4);
}

std::uint64_t SegmentConverter::boundOf(std::optional<std::uint64_t> mib, const fs::path& folder) {
    if (mib && *mib > 0) {
        // A count of MiB whose product would wrap past 64 bits becomes UNBOUNDED instead of a
        // small bound.
        return *mib > UNBOUNDED / MIB ? UNBOUNDED : *mib * MIB;
    }
    return defaultBound(folder);
}

// The vectors are sized through plan(), which reads _maker, so _maker must stay declared before
// them. The thread starts as the last step, since it uses all the other members at once.
SegmentConverter::SegmentConverter(SegmentJob job, fs::path folder, Progress progress, Failure failure,
                                   EndedEarly endedEarly, std::uint64_t bound)
    : _maker(std::move(job), std::move(folder)), _progress(std::move(progress)), _failure(std::move(failure)),
      _endedEarly(std::move(endedEarly)), _made(plan().size(), false), _madeOnce(plan().size(), false), _sizes(plan().size(), 0),
      _bound(bound) {
    std::error_code error;
    fs::create_directories(_maker.folder(), error);
    if (error) {
        ffmpeg::fail("Cannot create", _maker.folder(), error.message());
    }
    // Files under their final names are complete: kept from an earlier converter of this job.
    const auto initSize = fs::file_size(_maker.initFile(), error);
    // Segments found in the folder count only when the init file is there too; without it they are
    // treated as missing and made again.
    if (!error) {
        _stored += initSize;
        _initCounted = true;
        for (std::size_t i = 0; i < _made.size(); ++i) {
            const auto size = fs::file_size(_maker.segmentFile(i), error);
            if (!error) {
                _made[i] = _madeOnce[i] = true;
                _sizes[i] = size;
                _stored += size;
                _largest = std::max<std::uint64_t>(_largest, size);
                ++_madeCount;
            }
        }
    }
    if (_bound != UNBOUNDED) {
        log()->info("The segments take at most {} MiB", _bound / MIB);
    }
    _next = _nextMissing();
    _thread = std::thread(&SegmentConverter::_work, this);
}

SegmentConverter::~SegmentConverter() {
    stop();
    if (_thread.joinable()) {
        _thread.join();
    }
}

std::string SegmentConverter::playlist() const { return hlsPlaylist(plan()); }

std::size_t SegmentConverter::madeCount() const {
    std::lock_guard lock(_mutex);
    return _madeCount;
}

std::uint64_t SegmentConverter::bound() const {
    std::lock_guard lock(_mutex);
    return _bound;
}

std::uint64_t SegmentConverter::storedBytes() const {
    std::lock_guard lock(_mutex);
    return _stored;
}

std::optional<std::string> SegmentConverter::error() const {
    std::lock_guard lock(_mutex);
    return _error;
}

void SegmentConverter::stop() {
    {
        // The flags change under the mutex so that a thread between testing its condition and
        // going to sleep cannot miss the wake-up.
        std::lock_guard lock(_mutex);
        _quit = true;
        _stopRun = true;
    }
    _changed.notify_all();
}

void SegmentConverter::end() {
    stop();
    // A thread cannot join itself, so a call from the conversion thread only asks for the stop.
    if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) {
        _thread.join();
    }
}

void SegmentConverter::close() {
    // The thread has to be finished first, or it could still write into the folder being removed.
    end();
    std::error_code error;
    fs::remove_all(_maker.folder(), error);
    if (error) {
        log()->warn("Cannot remove '{}': {}", _maker.folder().string(), error.message());
    }
}

void SegmentConverter::_restartAt(std::size_t index) {
    if (_next == index) {
        return;
    }
    log()->info("Converting from segment {} on", index);
    _next = index;
    // Ends the current run, or its wait in _segmentDone(); _work() then takes up _next and clears
    // the flag.
    _stopRun = true;
    _changed.notify_all();
}

SegmentConverter::Answer SegmentConverter::segment(std::size_t index, std::chrono::milliseconds wait) {
    std::unique_lock lock(_mutex);
    if (index >= _made.size()) {
        return {Status::Missing, {}};
    }
    if (_playhead != index) {
        _playhead = index;
        _changed.notify_all();  // a converter held back by the bound may go on
    }
    if (!_made[index] && !_error && !_quit) {
        // Soon made by the run that is going on (or about to start), or a seek: restart there.
        std::optional<std::size_t> making = _next ? _next : _position;
        // With segment 10 being made, requests for 10 to 12 wait for it, while 9 or 13 restart the
        // conversion. A start still pending in _next counts before the current position.
        bool soon = making && index >= *making && index <= *making + WAIT_AHEAD;
        if (!soon) {
            _restartAt(index);
        }
    }
    _changed.wait_for(lock, wait, [&] { return _made[index] || _error || _quit; });
    // Tested before the error, so segments made before a failure are still served.
    if (_made[index]) {
        return {Status::Ready, _maker.segmentFile(index)};
    }
    return {_error ? Status::Failed : Status::Busy, {}};
}

SegmentConverter::Answer SegmentConverter::init(std::chrono::milliseconds wait) {
    std::unique_lock lock(_mutex);
    // _madeCount never falls when segments are dropped, so init() stays ready once the first one
    // was made.
    _changed.wait_for(lock, wait, [&] { return _madeCount > 0 || _error || _quit; });
    if (_madeCount > 0) {
        return {Status::Ready, _maker.initFile()};
    }
    return {_error ? Status::Failed : Status::Busy, {}};
}

void SegmentConverter::_drop(std::size_t index) {
    std::error_code error;
    fs::remove(_maker.segmentFile(index), error);
    if (error) {
        log()->warn("Cannot remove segment {}: {}", index, error.message());
    }
    // _madeOnce and _madeCount stay as they are, so a segment made again is not counted twice in
    // the progress.
    _made[index] = false;
    _stored -= _sizes[index];
    _sizes[index] = 0;
}

bool SegmentConverter::_dropOne(std::size_t protectedUpTo, bool ahead) {
    if (!ahead) {
        for (std::size_t i = 0; i < std::min(_playhead, _made.size()); ++i) {
            if (_made[i]) {
                _drop(i);
                return true;
            }
        }
        return false;
    }
    // With 10 segments and protectedUpTo 4 this looks at 9 down to 5, and never at the playhead or
    // before it. The other direction ignores protectedUpTo.
    for (std::size_t i = _made.size(); i-- > protectedUpTo + 1;) {
        if (_made[i] && i > _playhead) {
            _drop(i);
            return true;
        }
    }
    return false;
}

bool SegmentConverter::_mayMake(std::size_t index) {
    if (index < _playhead) {
        // Behind the playhead only while there is room: it would be the first to go.
        return _hasRoom();
    }
    // What lies between the playhead and `index` is what the player asks for next: it stays.
    while (!_hasRoom() && (_dropOne(index, false) || _dropOne(index, true))) {
    }
    // The segment the player is waiting for is made even without room; a bound too small for two
    // segments would otherwise stall playback.
    return _hasRoom() || index == _playhead;
}

std::optional<std::size_t> SegmentConverter::_nextMissing() const {
    for (std::size_t i = _playhead; i < _made.size(); ++i) {
        if (!_made[i]) {
            return i;
        }
    }
    if (_hasRoom()) {
        for (std::size_t i = 0; i < std::min(_playhead, _made.size()); ++i) {
            if (!_made[i]) {
                return i;
            }
        }
    }
    return std::nullopt;
}

bool SegmentConverter::_freeFullDisk() {
    std::error_code error;
    const fs::space_info space = fs::space(_maker.folder(), error);
    const std::uint64_t wanted = std::max<std::uint64_t>(2 * _largest, FULL_DISK_MARGIN);
    if (error || space.available >= wanted) {
        return false;  // not a full disk: the failure is another
    }
    const std::uint64_t before = _stored;
    // The free space is measured once, and what was dropped since is added from the fall of
    // _stored. With 1 MiB free and 6 wanted, dropping two segments of 3 MiB is enough.
    auto enough = [&] { return space.available + (before - _stored) >= wanted; };
    bool behind = false;
    while (!enough() && _dropOne(0, false)) {
        behind = true;
    }
    bool ahead = false;
    // Segments ahead go only when none behind could be dropped; the playhead's and the one after
    // it are kept.
    while (!behind && !enough() && _dropOne(_playhead + 1, true)) {
        ahead = true;
    }
    if (ahead) {
        // The player has to move on before more fits: the converter waits for it.
        _bound = std::min(_bound, _stored + space.available + (before - _stored));
    }
    if (behind || ahead) {
        log()->warn("The disk of '{}' is full: dropped {} bytes of segments {} the playhead", _maker.folder().string(),
                    before - _stored, behind ? "behind" : "far ahead of");
    }
    return behind || ahead;
}

// Runs on the conversion thread after each segment; returning false ends the run and takes control
// back to _work().
bool SegmentConverter::_segmentDone(std::size_t index) {
    std::size_t made;
    {
        std::lock_guard lock(_mutex);
        std::error_code error;
        if (!_initCounted) {
            const auto size = fs::file_size(_maker.initFile(), error);
            if (!error) {
                _stored += size;
                _initCounted = true;
            }
        }
        if (!_made[index]) {
            const auto size = fs::file_size(_maker.segmentFile(index), error);
            _made[index] = true;
            _sizes[index] = error ? 0 : size;
            _stored += _sizes[index];
            _largest = std::max(_largest, _sizes[index]);
            if (!_madeOnce[index]) {
                _madeOnce[index] = true;
                ++_madeCount;
            }
        }
        made = _madeCount;
        // segment() measures how far a request lies from here, so the position moves on before the
        // waiters wake.
        _position = index + 1;
    }
    _changed.notify_all();
    if (_progress) {
        // Called without the mutex, which is not recursive: a callback that asks for madeCount()
        // would otherwise lock up.
        _progress(made, _made.size());
    }
    // On to the next one, unless a restart is asked for or it is there already; held back while
    // the bound has no room for it ahead of the playhead.
    const std::size_t next = index + 1;
    std::unique_lock lock(_mutex);
    for (;;) {
        if (_stopRun || next >= _made.size() || _made[next]) {
            return false;
        }
        if (_mayMake(next)) {
            return true;
        }
        if (next < _playhead) {
            // The playhead has passed this segment and there is no room behind it, so the run ends
            // and _work() picks a new start rather than wait here.
            return false;
        }
        _changed.wait(lock);
    }
}

void SegmentConverter::_work() {
    logging::setThreadName("segments");
    while (true) {
        std::size_t from;
        {
            std::unique_lock lock(_mutex);
            for (;;) {
                if (_quit) {
                    return;
                }
                if (!_next) {
                    _next = _nextMissing();
                }
                if (_next && _mayMake(*_next)) {
                    break;
                }
                // Where to go on may have changed with the playhead: asked-for segments are made at once.
                if (auto again = _nextMissing(); again != _next) {
                    // An unchanged answer means there is nothing to do until a request or stop()
                    // signals; a changed one is tried at once, before sleeping.
                    _next = again;
                    continue;
                }
                _changed.wait(lock);
            }
            from = *_next;
            _next.reset();
            _position = from;
            // Clears the request that ended the previous run. It cannot hide a stop(), as _quit
            // was tested under this same lock.
            _stopRun = false;
        }
        std::optional<EarlyEnd> early;
        try {
            early = _maker.run(from, [this](std::size_t index) { return _segmentDone(index); }, _stopRun);
        } catch (const std::exception& error) {
            std::string message = error.what();
            {
                std::lock_guard lock(_mutex);
                _position.reset();
                // When quitting, nothing is dropped, so finished segments remain for a later
                // converter.
                if (!_quit && _freeFullDisk()) {
                    continue;  // on from the first segment missing
                }
                log()->error("Segment conversion failed: {}", message);
                // Nothing clears the error and the thread ends here: from now on requests for
                // segments not in the folder fail at once.
                _error = message;
            }
            _changed.notify_all();
            if (_failure) {
                _failure(message);
            }
            return;
        }
        // Each run that reads to the end finds it; it is told once.
        if (early && !std::exchange(_toldEarlyEnd, true) && _endedEarly) {
            _endedEarly(*early);
        }
        std::lock_guard lock(_mutex);
        // With no run going on, a request for a missing segment has no position to wait on and
        // sets a new start, unless one is pending nearby.
        _position.reset();
    }
}

}  // namespace welmo
