/*
 * Builds segment file names, parses them back into indexes and lists them in the playlist text. A
 * name taken from the playlist parses to the index it was written for, because both directions use
 * the constants below.
 */
#include "welmo/media/processing/segments/HlsPlaylist.h"

#include <algorithm>
#include <cstdio>

namespace welmo {

namespace {
constexpr const char* SEGMENT_PREFIX = "segment-";
constexpr const char* SEGMENT_SUFFIX = ".m4s";
// Must equal the width in segmentName's format string, or parseSegmentName would refuse names that
// segmentName wrote.
constexpr std::size_t INDEX_DIGITS = 5;
}  // namespace

std::string segmentName(std::size_t index) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%05zu%s", SEGMENT_PREFIX, index, SEGMENT_SUFFIX);
    return text;
}

long parseSegmentName(const std::string& name) {
    const std::string prefix = SEGMENT_PREFIX;
    const std::string suffix = SEGMENT_SUFFIX;
    // The length test comes first: it keeps prefix and suffix from overlapping and the subtraction
    // in the suffix test from wrapping around.
    if (name.size() < prefix.size() + INDEX_DIGITS + suffix.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return -1;
    }
    std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // Exactly the digits segmentName writes: at least five, no sign, no leading zero beyond the padding.
    if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        (digits.size() > INDEX_DIGITS && digits[0] == '0')) {
        return -1;
    }
    // At most nine digits get here, so the value fits even a 32-bit long and stol cannot throw.
    return std::stol(digits);
}

std::string hlsPlaylist(const SegmentPlan& plan) {
    // In microseconds; it stays 0 for an empty plan, whose target duration then becomes 1.
    std::int64_t longest = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        longest = std::max(longest, plan.duration(i));
    }
    // Each duration rounded to the nearest second is at most the target duration.
    long target = std::max<long>(1, static_cast<long>((longest + 500'000) / 1'000'000));
    std::string text = "#EXTM3U\n"
                       "#EXT-X-VERSION:7\n"
                       "#EXT-X-TARGETDURATION:" + std::to_string(target) + "\n"
                       "#EXT-X-MEDIA-SEQUENCE:0\n"
                       "#EXT-X-PLAYLIST-TYPE:VOD\n"
                       "#EXT-X-INDEPENDENT-SEGMENTS\n"
                       "#EXT-X-MAP:URI=\"" + std::string(HLS_INIT_NAME) + "\"\n";
    char line[64];
    for (std::size_t i = 0; i < plan.size(); ++i) {
        // Six decimals keep the microseconds: 6006000 becomes 6.006000.
        std::snprintf(line, sizeof line, "#EXTINF:%.6f,\n", static_cast<double>(plan.duration(i)) / 1e6);
        text += line;
        text += segmentName(i) + "\n";
    }
    text += "#EXT-X-ENDLIST\n";
    return text;
}

}  // namespace welmo
