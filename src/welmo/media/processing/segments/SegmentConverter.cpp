#include "welmo/media/processing/segments/SegmentConverter.h"

#include <exception>
#include <utility>

#include "welmo/media/processing/FfmpegUtils.h"
#include "welmo/media/processing/MediaException.h"
#include "welmo/media/processing/segments/HlsPlaylist.h"
#include "welmo/utils/Logging.h"

namespace welmo {

namespace fs = std::filesystem;

SegmentConverter::SegmentConverter(SegmentJob job, fs::path folder, Progress progress, Failure failure,
                                   EndedEarly endedEarly)
    : _maker(std::move(job), std::move(folder)), _progress(std::move(progress)), _failure(std::move(failure)),
      _endedEarly(std::move(endedEarly)), _made(plan().size(), false) {
    std::error_code error;
    fs::create_directories(_maker.folder(), error);
    if (error) {
        ffmpeg::fail("Cannot create", _maker.folder(), error.message());
    }
    // Files under their final names are complete: kept from an earlier converter of this job.
    bool haveInit = fs::exists(_maker.initFile());
    for (std::size_t i = 0; i < _made.size(); ++i) {
        if (haveInit && fs::exists(_maker.segmentFile(i))) {
            _made[i] = true;
            ++_madeCount;
        }
    }
    for (std::size_t i = 0; i < _made.size(); ++i) {
        if (!_made[i]) {
            _next = i;
            break;
        }
    }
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

std::optional<std::string> SegmentConverter::error() const {
    std::lock_guard lock(_mutex);
    return _error;
}

void SegmentConverter::stop() {
    {
        std::lock_guard lock(_mutex);
        _quit = true;
        _stopRun = true;
    }
    _changed.notify_all();
}

void SegmentConverter::_restartAt(std::size_t index) {
    if (_next == index) {
        return;
    }
    log()->info("Converting from segment {} on", index);
    _next = index;
    _stopRun = true;
    _changed.notify_all();
}

SegmentConverter::Answer SegmentConverter::segment(std::size_t index, std::chrono::milliseconds wait) {
    std::unique_lock lock(_mutex);
    if (index >= _made.size()) {
        return {Status::Missing, {}};
    }
    if (!_made[index] && !_error && !_quit) {
        // Soon made by the run that is going on (or about to start), or a seek: restart there.
        std::optional<std::size_t> making = _next ? _next : _position;
        bool soon = making && index >= *making && index <= *making + WAIT_AHEAD;
        if (!soon) {
            _restartAt(index);
        }
    }
    _changed.wait_for(lock, wait, [&] { return _made[index] || _error || _quit; });
    if (_made[index]) {
        return {Status::Ready, _maker.segmentFile(index)};
    }
    return {_error ? Status::Failed : Status::Busy, {}};
}

SegmentConverter::Answer SegmentConverter::init(std::chrono::milliseconds wait) {
    std::unique_lock lock(_mutex);
    _changed.wait_for(lock, wait, [&] { return _madeCount > 0 || _error || _quit; });
    if (_madeCount > 0) {
        return {Status::Ready, _maker.initFile()};
    }
    return {_error ? Status::Failed : Status::Busy, {}};
}

bool SegmentConverter::_segmentDone(std::size_t index) {
    std::size_t made;
    bool goOn;
    {
        std::lock_guard lock(_mutex);
        if (!_made[index]) {
            _made[index] = true;
            ++_madeCount;
        }
        made = _madeCount;
        _position = index + 1;
        // On to the next one, unless a restart is asked for or it is there already.
        goOn = !_stopRun && index + 1 < _made.size() && !_made[index + 1];
    }
    _changed.notify_all();
    if (_progress) {
        _progress(made, _made.size());
    }
    return goOn;
}

void SegmentConverter::_work() {
    logging::setThreadName("segments");
    while (true) {
        std::size_t from;
        {
            std::unique_lock lock(_mutex);
            _changed.wait(lock, [this] { return _quit || _next; });
            if (_quit) {
                return;
            }
            from = *_next;
            _next.reset();
            _position = from;
            _stopRun = false;
        }
        std::optional<EarlyEnd> early;
        try {
            early = _maker.run(from, [this](std::size_t index) { return _segmentDone(index); }, _stopRun);
        } catch (const std::exception& error) {
            std::string message = error.what();
            log()->error("Segment conversion failed: {}", message);
            {
                std::lock_guard lock(_mutex);
                _error = message;
                _position.reset();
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
        std::size_t ended = _position.value_or(from);
        _position.reset();
        if (!_next && !_quit) {
            // On to the first segment still missing after where this run ended, then those before.
            for (std::size_t step = 0; step < _made.size(); ++step) {
                std::size_t i = (ended + step) % _made.size();
                if (!_made[i]) {
                    _next = i;
                    break;
                }
            }
        }
    }
}

}  // namespace welmo
