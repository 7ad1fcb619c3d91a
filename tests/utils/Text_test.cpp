/*
 * Runs a table of strings through asciiLowerCase and capitalised, checking both results for each
 * input.
 */
#include "welmo/utils/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace welmo {
namespace {

TEST(TextTest, LowerAndCapitalisedChangeAsciiLettersOnly) {
    // {input, lower case, capitalised}; bytes beyond ASCII (UTF-8 here) pass through unchanged.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"", "", ""},
        {"FAILED_RESOLVE", "failed_resolve", "Failed_resolve"},
        {"playing", "playing", "Playing"},
        {"_Googlecast._TCP.Local", "_googlecast._tcp.local", "_googlecast._tcp.local"},
        {"MKV", "mkv", "Mkv"},
        {"\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89", "\xC3\x89t\xC3\x89"},
        {"x1-Y2", "x1-y2", "X1-y2"},
    };
    for (const auto& [input, lower, capital] : cases) {
        EXPECT_EQ(asciiLowerCase(input), lower) << input;
        // The rest is lowered too, and only the first byte can be raised: "MKV" gives "Mkv", while
        // "_TCP" would stay "_tcp" because its first byte is no letter.
        EXPECT_EQ(capitalised(input), capital) << input;
    }
}

}  // namespace
}  // namespace welmo
