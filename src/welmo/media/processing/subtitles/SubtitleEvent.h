#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace welmo {

// One subtitle event. `text` uses SSA conventions: "\N" is a line break and override blocks
// such as "{\i1}" carry the styling.
struct SubtitleEvent {
    std::string layer;
    std::int64_t start = 0;  // milliseconds
    std::int64_t end = 0;    // milliseconds
    std::string text;
};

// Parses an SSA timestamp "H:MM:SS.cc" (hundredths) into milliseconds; throws
// std::invalid_argument when the text is not in that form.
std::int64_t parseSsaTimestamp(std::string_view text);

}  // namespace welmo
