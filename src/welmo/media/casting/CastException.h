#pragma once

#include <stdexcept>
#include <string>

namespace welmo {

// Raised by cast operations; its message is shown to the user.
class CastException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace welmo
