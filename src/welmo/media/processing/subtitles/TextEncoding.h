#pragma once

#include <string>
#include <string_view>

namespace welmo {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// Subtitle text as UTF-8 without a byte-order mark. Valid UTF-8 is kept as it is; other text is
// converted from the encoding uchardet detects, or from Windows-1252 when detection or conversion
// fails. Never throws on bad input: what cannot be decoded is dropped.
std::string subtitleTextToUtf8(std::string_view bytes);

// Windows-1252 to UTF-8; the five bytes that code page leaves undefined are dropped.
std::string windows1252ToUtf8(std::string_view bytes);

// UTF-8 with every ill-formed sequence dropped.
std::string dropInvalidUtf8(std::string_view bytes);

}  // namespace welmo
