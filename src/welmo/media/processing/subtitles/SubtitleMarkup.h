#pragma once

#include <string>
#include <string_view>

namespace welmo {

enum class MarkupFlavor {
    SubRip,  // tags only, text kept as it is
    WebVtt,  // tags, with &, < and > in the text escaped
};

// Renders SSA event text as lines of simple markup: italic, bold and underline become <i>, <b>
// and <u> (always well nested), other override blocks and vector drawings ("\p1") are dropped,
// "\N" and "\n" break the line, "\h" is a no-break space and "\{", "\}" are literal braces.
// Blanks at either end of a line go, and lines left empty are dropped, so the result never holds
// a blank line; it is empty when the event shows nothing.
std::string renderSsaText(std::string_view text, MarkupFlavor flavor);

}  // namespace welmo
