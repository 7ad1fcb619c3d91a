#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace welmo {

// Raised by cast operations; its message is shown to the user.
class CastException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a receiver said in its LOAD_FAILED answer, each part where it gave it.
struct LoadRefusal {
    // The player's detailed error code: 102 for a stream it cannot decode, 104 for media it cannot
    // play, 103 and the 3xx codes for a fetch that failed, ...
    std::optional<std::int64_t> detailedErrorCode;
    // The reason text ("NOT_SUPPORTED", "GENERIC_LOAD_ERROR", ...).
    std::optional<std::string> reason;

    bool operator==(const LoadRefusal&) const = default;
};

// The receiver answered the load with LOAD_FAILED: it took the request but not the media.
class LoadRefused : public CastException {
public:
    LoadRefused(const std::string& message, LoadRefusal refusal)
        : CastException(message), _refusal(std::move(refusal)) {}

    const std::optional<std::int64_t>& detailedErrorCode() const noexcept { return _refusal.detailedErrorCode; }
    const std::optional<std::string>& reason() const noexcept { return _refusal.reason; }

private:
    LoadRefusal _refusal;
};

}  // namespace welmo
