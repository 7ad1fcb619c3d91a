#pragma once

#include <string>
#include <string_view>

namespace welmo {

// Renders SSA event text as lines of WebVTT cue text: italic, bold and underline become <i>, <b>
// and <u> (always well nested), other override blocks and vector drawings ("\p1") are dropped,
// "\N" and "\n" break the line, "\h" is a no-break space and "\{", "\}" are literal braces.
// Blanks at either end of a line go, and lines left empty are dropped, so the result never holds
// a blank line; it is empty when the event shows nothing.
std::string renderSsaText(std::string_view text);

}  // namespace welmo
