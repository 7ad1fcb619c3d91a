/*
 * Builds the WebVTT document in one pass over the events, in the order given; it does not sort
 * them.
 */
#include "welmo/media/processing/subtitles/WebVttWriter.h"

#include <algorithm>
#include <cstdio>

#include "welmo/media/processing/subtitles/SubtitleMarkup.h"

namespace welmo {

namespace {

void appendVttTime(std::string& out, std::int64_t ms) {
    char buffer[32];
    // 3723004 ms gives 01:02:03.004. Hours do not wrap, so 100 hours take three digits.
    std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld.%03lld", static_cast<long long>(ms / 3600000),
                  static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                  static_cast<long long>(ms % 1000));
    out += buffer;
}

}  // namespace

std::string writeWebVtt(const std::vector<SubtitleEvent>& events) {
    std::string out = "WEBVTT\n\n";
    int number = 0;
    for (const SubtitleEvent& event : events) {
        // An event from -500 to 1000 becomes a cue from 0 to 1000; one that ends at 0 is dropped.
        const std::int64_t start = std::max<std::int64_t>(event.start, 0);
        if (event.end <= start) {
            continue;
        }
        const std::string text = renderSsaText(event.text);
        if (text.empty()) {
            continue;
        }
        // Counted only for written cues, so skipped events leave no gap.
        out += std::to_string(++number);
        out += '\n';
        appendVttTime(out, start);
        out += " --> ";
        appendVttTime(out, event.end);
        out += '\n';
        out += text;
        out += "\n\n";
    }
    return out;
}

}  // namespace welmo
