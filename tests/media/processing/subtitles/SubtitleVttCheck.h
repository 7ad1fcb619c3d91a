/*
 * Reads WebVTT files back into cues and records a test failure where a rule is broken.
 * readValidVtt is the full path: it loads the file, has parseVtt split it with the help of vttTime
 * and checkCueMarkup, then runs ffmpeg and ffprobe on the same file and compares the number of
 * cues. Failures are recorded without leaving the calling test, so a caller can get back a list
 * that stops at the first cue that could not be read.
 */
#pragma once

// Checks of WebVTT documents for the subtitle tests: our own reading of the format's rules, plus
// FFmpeg's WebVTT reader, which must take the file without a complaint and find every cue.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/MediaFixtures.h"

namespace welmo::test {

// Times are in milliseconds from the start of the document.
struct VttCue {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::string text;  // lines joined with '\n'
};

// Binary mode keeps a '\r' visible to the checks. A file that cannot be opened gives an empty
// string, which parseVtt then reports as a missing header.
inline std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Every '&' starts an entity, every '<' a tag we write, tags nest, no bare '>' and no "-->".
inline void checkCueMarkup(const std::string& text) {
    // No token is the start of another, so at most one matches at a position and their order is
    // free.
    static const std::vector<std::string> TOKENS = {"&amp;", "&lt;", "&gt;", "<i>", "<b>", "<u>",
                                                    "</i>",  "</b>", "</u>"};
    // Letters of the tags still open, innermost last. In "<b>x<i>y</b>" the last one is 'i' when
    // "</b>" arrives, so the text is reported as misnested.
    std::vector<char> open;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '&' && c != '<' && c != '>') {
            continue;
        }
        std::string token;
        for (const std::string& candidate : TOKENS) {
            if (text.compare(i, candidate.size(), candidate) == 0) {
                token = candidate;
            }
        }
        if (token.empty()) {
            ADD_FAILURE() << "bare '" << c << "' at " << i << " in cue text: " << text;
            return;
        }
        if (token[0] == '<' && token[1] != '/') {
            open.push_back(token[1]);
        } else if (token[0] == '<') {
            if (open.empty() || open.back() != token[2]) {
                ADD_FAILURE() << "misnested " << token << " in cue text: " << text;
                return;
            }
            open.pop_back();
        }
        // Jumps to the token's last character, and the loop steps past it. Without the jump the
        // '>' that ends "<i>" would be taken for a bare one.
        i += token.size() - 1;
    }
    EXPECT_TRUE(open.empty()) << "unclosed tag in cue text: " << text;
}

// "HH:MM:SS.mmm" with two or more hour digits; -1 when the text is not in that form.
inline std::int64_t vttTime(std::string_view text) {
    const std::size_t colon = text.find(':');
    // "MM:SS.mmm" is nine characters, which with the first colon makes colon + 10. This length
    // check keeps the fixed offsets below inside the text.
    if (colon == std::string_view::npos || colon < 2 || text.size() != colon + 10) {
        return -1;
    }
    // Gives -1 for anything but digits, so signs and blanks are refused too.
    const auto digits = [&](std::size_t from, std::size_t count) {
        std::int64_t value = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            if (text[i] < '0' || text[i] > '9') {
                return std::int64_t{-1};
            }
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const std::int64_t hours = digits(0, colon);
    const std::int64_t minutes = digits(colon + 1, 2);
    const std::int64_t seconds = digits(colon + 4, 2);
    const std::int64_t millis = digits(colon + 7, 3);
    if (hours < 0 || minutes < 0 || minutes > 59 || seconds < 0 || seconds > 59 || millis < 0 ||
        text[colon + 3] != ':' || text[colon + 6] != '.') {
        return -1;
    }
    // "00:01:02.500" gives (0 * 60 + 1) * 60 + 2 = 62 seconds, so 62500.
    return ((hours * 60 + minutes) * 60 + seconds) * 1000 + millis;
}

// Parses a document as we write it, failing the test for each rule it breaks.
inline std::vector<VttCue> parseVtt(const std::string& document) {
    std::vector<VttCue> cues;
    std::vector<std::string> lines;
    {
        // getline takes off '\n' alone. A document with "\r\n" line ends therefore fails at the
        // header, where "WEBVTT\r" does not match.
        std::istringstream in(document);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
    }
    if (lines.size() < 2 || lines[0] != "WEBVTT" || !lines[1].empty()) {
        ADD_FAILURE() << "no WEBVTT header followed by a blank line:\n" << document;
        return cues;
    }
    std::size_t i = 2;
    while (i < lines.size()) {
        if (lines[i].empty()) {
            ++i;
            continue;
        }
        // The identifier is optional. After one such line the next has to be the timing line, and
        // it may be missing if the document ends here.
        if (lines[i].find("-->") == std::string::npos) {
            ++i;  // the cue identifier
        }
        const std::size_t arrow = i < lines.size() ? lines[i].find(" --> ") : std::string::npos;
        VttCue cue;
        if (arrow != std::string::npos) {
            cue.start = vttTime(std::string_view(lines[i]).substr(0, arrow));
            // " --> " is five characters long. All that follows is read as the end time, so a line
            // with cue settings is rejected.
            cue.end = vttTime(std::string_view(lines[i]).substr(arrow + 5));
        }
        if (arrow == std::string::npos || cue.start < 0 || cue.end < 0) {
            ADD_FAILURE() << "no cue timing line at line " << i + 1 << ":\n" << document;
            // Without a timing line there is no telling where the next cue begins, so reading
            // stops.
            return cues;
        }
        const std::string timing = lines[i];
        EXPECT_LT(cue.start, cue.end) << timing;
        if (!cues.empty()) {
            // Equal starts are accepted and cues may overlap; only a step back in time is an
            // error.
            EXPECT_LE(cues.back().start, cue.start) << "cues out of order at " << timing;
        }
        for (++i; i < lines.size() && !lines[i].empty(); ++i) {
            EXPECT_EQ(lines[i].find("-->"), std::string::npos) << lines[i];
            cue.text += (cue.text.empty() ? "" : "\n") + lines[i];
        }
        EXPECT_FALSE(cue.text.empty()) << "cue without text at " << timing;
        checkCueMarkup(cue.text);
        cues.push_back(std::move(cue));
    }
    return cues;
}

// The file's cues, after checking the file with our rules and with FFmpeg's reader.
inline std::vector<VttCue> readValidVtt(const std::filesystem::path& file) {
    const std::vector<VttCue> cues = parseVtt(readText(file));
    // The null muxer takes no subtitles unless they are mapped and encoded.
    const CommandResult decoded =
        runCommand({"ffmpeg", "-v", "error", "-nostdin", "-i", file.string(), "-map", "0", "-c:s", "ass", "-f", "null", "-"}, 60);
    EXPECT_EQ(decoded.exitStatus, 0);
    // ffmpeg can print errors and still exit with 0, so its error output has to be empty as well.
    EXPECT_EQ(decoded.err, "") << file;
    const CommandResult packets = runCommand(
        {"ffprobe", "-v", "error", "-show_entries", "packet=pts", "-of", "csv=p=0", file.string()}, 60);
    EXPECT_EQ(packets.exitStatus, 0) << packets.err;
    // ffprobe prints one line for each packet, and a cue is one packet.
    std::size_t count = 0;
    std::istringstream lines(packets.out);
    for (std::string line; std::getline(lines, line);) {
        count += line.empty() ? 0 : 1;
    }
    EXPECT_EQ(count, cues.size()) << "FFmpeg's reader sees another number of cues in " << file;
    return cues;
}

// Built from the source directory, so the tests find their data from any working directory.
inline std::filesystem::path subtitleData(const std::string& name) {
    return std::filesystem::path(WELMO_SOURCE_DIR) / "tests/media/processing/subtitles/data" / name;
}

}  // namespace welmo::test
