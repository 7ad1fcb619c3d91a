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

// What a reader's markup parser would take for a tag.
enum class TagSyntax {
    SubRip,  // only <b>, <i>, <u>, <font ...> and their closing forms, no blank after '<'
    Html,    // '<' followed by a letter, '/' or '!' (SAMI)
};

// FFmpeg's SubRip and SAMI readers take any "<...>" for a tag. This hides each '<' of the text
// that is no tag of `syntax` behind a stand-in they pass on untouched; restoreTextAngles turns
// the stand-ins back into '<' once the text has been read. Stand-ins already in the text go.
std::string hideTextAngles(std::string_view text, TagSyntax syntax);
void restoreTextAngles(std::string& text);

}  // namespace welmo
