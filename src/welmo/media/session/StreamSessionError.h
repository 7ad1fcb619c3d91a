#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace welmo {

// The one error a stream session raises: which step failed and what failed in it. Its message is
// the cause's, for the user.
class StreamSessionError : public std::runtime_error {
public:
    enum class Step { Prepare, Process, Cast };
    enum class Cause { Media, Subtitle, Cast };

    StreamSessionError(Step step, Cause cause, const std::string& message, std::exception_ptr original,
                       bool loadRefused = false)
        : std::runtime_error(message), _step(step), _cause(cause), _original(std::move(original)),
          _loadRefused(loadRefused) {}

    Step step() const noexcept { return _step; }
    Cause cause() const noexcept { return _cause; }
    // The exception the step raised (a MediaException, SubtitleException or CastException).
    const std::exception_ptr& original() const noexcept { return _original; }
    // The receiver answered the load with LOAD_FAILED: it took the request but not the media.
    bool loadRefused() const noexcept { return _loadRefused; }

private:
    Step _step;
    Cause _cause;
    std::exception_ptr _original;
    bool _loadRefused;
};

// "prepare", "process", "cast"; "media", "subtitle", "cast".
std::string_view stepName(StreamSessionError::Step step);
std::string_view causeName(StreamSessionError::Cause cause);

}  // namespace welmo
