/*
 * Prepares a stream on a background thread and hands it over once. The constructor starts the
 * thread, which leaves a prepared stream or an exception; take and the destructor set the stop
 * event and join before they read that result, so it needs no lock.
 */
#include "welmo/media/session/NextEntry.h"

#include <stdexcept>

#include "welmo/utils/Logging.h"

namespace welmo {

NextEntry::NextEntry(const StreamSession& session, std::filesystem::path videoFile, RequestMaker makeRequest,
                     Transcoder::Callback progress, ConversionWatch watch, std::shared_ptr<CancelEvent> cancelEvent)
    : _session(session), _videoFile(std::move(videoFile)) {
    _thread = std::thread([this, &session, makeRequest = std::move(makeRequest), progress = std::move(progress),
                           watch = std::move(watch), cancelEvent = std::move(cancelEvent)]() mutable {
        logging::setThreadName("next");
        try {
            PreparedStream prepared = session.prepare(makeRequest(), std::move(progress), std::move(cancelEvent),
                                                      std::nullopt, std::move(watch));
            // No segments are made when stop came while prepare was still running.
            if (prepared.segments && !_enough.isSet()) {
                session.makeFirstSegments(prepared, SEGMENTS_AHEAD, _enough);
            }
            _prepared = std::move(prepared);
        } catch (...) {
            _error = std::current_exception();
        }
    });
}

NextEntry::~NextEntry() {
    stop();
    _join();
    if (_prepared) {
        _session.discard(*_prepared);
    }
}

void NextEntry::stop() { _enough.set(); }

void NextEntry::_join() {
    if (_thread.joinable()) {
        _thread.join();
    }
}

PreparedStream NextEntry::take() {
    stop();
    _join();
    if (_error) {
        // The exchange clears the error, so a second take ends in the logic_error below.
        std::rethrow_exception(std::exchange(_error, nullptr));
    }
    if (!_prepared) {
        throw std::logic_error("the next entry was taken already");
    }
    PreparedStream prepared = std::move(*_prepared);
    // Moving out of an optional leaves it engaged; without the reset the destructor would discard
    // the stream just handed over.
    _prepared.reset();
    return prepared;
}

}  // namespace welmo
