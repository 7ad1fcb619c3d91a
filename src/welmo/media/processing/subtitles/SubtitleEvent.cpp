/*
 * Turns an SSA timestamp into milliseconds by eating it from the front: the helpers check one
 * piece at a time and shorten the view, so the chain stops at the first mismatch.
 */
#include "welmo/media/processing/subtitles/SubtitleEvent.h"

#include <charconv>
#include <stdexcept>

namespace welmo {

namespace {

// Reads a run of decimal digits of the given length range and what follows it.
bool readNumber(std::string_view& text, std::size_t minDigits, std::size_t maxDigits, std::int64_t& value) {
    std::size_t digits = 0;
    while (digits < text.size() && digits < maxDigits && text[digits] >= '0' && text[digits] <= '9') {
        ++digits;
    }
    if (digits < minDigits) {
        return false;
    }
    // The result needs no check: the digits were just verified, and callers ask for at most nine,
    // which fit in 64 bits.
    std::from_chars(text.data(), text.data() + digits, value);
    text.remove_prefix(digits);
    return true;
}

bool expect(std::string_view& text, char c) {
    if (text.empty() || text.front() != c) {
        return false;
    }
    text.remove_prefix(1);
    return true;
}

}  // namespace

std::int64_t parseSsaTimestamp(std::string_view text) {
    const std::string_view original = text;
    std::int64_t hours = 0;
    std::int64_t minutes = 0;
    std::int64_t seconds = 0;
    std::int64_t hundredths = 0;
    // Digits beyond a field's limit stay in the view and fail the next test: "0:00:01.234" leaves
    // "4", so text.empty() is false.
    const bool ok = readNumber(text, 1, 9, hours) && expect(text, ':') && readNumber(text, 1, 2, minutes) &&
                    expect(text, ':') && readNumber(text, 1, 2, seconds) && expect(text, '.') &&
                    readNumber(text, 2, 2, hundredths) && text.empty() && minutes < 60 && seconds < 60;
    if (!ok) {
        throw std::invalid_argument("Not an SSA timestamp: '" + std::string(original) + "'");
    }
    // "1:02:03.45" gives (62 * 60 + 3) * 1000 + 450 = 3723450.
    return ((hours * 60 + minutes) * 60 + seconds) * 1000 + hundredths * 10;
}

}  // namespace welmo
