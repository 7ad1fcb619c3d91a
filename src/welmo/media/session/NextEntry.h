#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "welmo/media/processing/CancelEvent.h"
#include "welmo/media/session/StreamSession.h"

namespace welmo {

// The next entry of a queue made ready while the current one plays, on a thread of its own: probed
// and planned and, when it plays while converted, its first segments made into the folder its
// stream takes them from. Stopped (its conversion ends) when it is no longer the next, or when
// it goes; gone without being taken, what it made goes too.
class NextEntry {
public:
    // Segments made ahead: what the receiver fetches first.
    static constexpr std::size_t SEGMENTS_AHEAD = 3;

    // Builds the request of `videoFile` (its tracks may need a probe of their own), on the thread.
    using RequestMaker = std::function<StreamRequest()>;

    // `progress` and `watch` are the prepared stream's, as StreamSession::prepare takes them.
    NextEntry(const StreamSession& session, std::filesystem::path videoFile, RequestMaker makeRequest,
              Transcoder::Callback progress = {}, ConversionWatch watch = {},
              std::shared_ptr<CancelEvent> cancelEvent = nullptr);
    ~NextEntry();
    NextEntry(const NextEntry&) = delete;
    NextEntry& operator=(const NextEntry&) = delete;

    const std::filesystem::path& videoFile() const { return _videoFile; }
    // Its conversion ends; the segments made stay until it goes untaken.
    void stop();
    // The entry is to play now: what is still being made ahead is left to the stream, and the plan
    // handed over. Raises what prepare raised.
    PreparedStream take();

private:
    void _join();

    const StreamSession& _session;
    std::filesystem::path _videoFile;
    CancelEvent _enough;
    std::optional<PreparedStream> _prepared;
    std::exception_ptr _error;
    std::thread _thread;
};

}  // namespace welmo
