#pragma once

#include <stdexcept>
#include <string>

namespace welmo {

// Raised when a media file cannot be read, decoded, encoded or written, or lacks a chosen stream.
// Its message is meant for the user: it names the file and carries FFmpeg's own error text.
class MediaException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace welmo
