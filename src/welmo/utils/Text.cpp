/*
 * Changes case byte by byte within the ASCII letters only, so the bytes of multi-byte UTF-8
 * characters pass through unchanged.
 */
#include "welmo/utils/Text.h"

namespace welmo {
namespace {

char lowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

char upperByte(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string asciiLowerCase(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        c = lowerByte(c);
    }
    return result;
}

std::string capitalised(std::string_view text) {
    std::string result = asciiLowerCase(text);
    // An empty text has no first byte to raise and is returned empty.
    if (!result.empty()) {
        result[0] = upperByte(result[0]);
    }
    return result;
}

}  // namespace welmo
