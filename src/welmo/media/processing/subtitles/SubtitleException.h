#pragma once

#include <stdexcept>
#include <string>

namespace welmo {

// Raised when subtitles cannot be turned into WebVTT; its message is shown to the user.
class SubtitleException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace welmo
