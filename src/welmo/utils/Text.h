#pragma once

#include <string>
#include <string_view>

namespace welmo {

// The text with A-Z turned into a-z and every other byte as it was, whatever the locale: for
// protocol names, keys and file extensions, never for words shown to people in other scripts.
std::string asciiLowerCase(std::string_view text);

// The first byte upper case and the others lower case, ASCII only: "FAILED_RESOLVE" gives
// "Failed_resolve".
std::string capitalised(std::string_view text);

}  // namespace welmo
