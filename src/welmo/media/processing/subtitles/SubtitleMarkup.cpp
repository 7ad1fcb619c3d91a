#include "welmo/media/processing/subtitles/SubtitleMarkup.h"

extern "C" {
#include <libavutil/avstring.h>
}

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

namespace welmo {

namespace {

constexpr std::array<char, 3> STYLE_TAGS = {'i', 'b', 'u'};

struct StyleState {
    std::array<bool, 3> on{};  // in the order of STYLE_TAGS
};

class Renderer {
public:

    void applyOverrides(std::string_view block) {
        // A block holds tags that each start with a backslash: {\i1\fs20\b0}.
        std::size_t pos = block.find('\\');
        while (pos != std::string_view::npos) {
            const std::size_t next = block.find('\\', pos + 1);
            applyTag(block.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1));
            pos = next;
        }
    }

    void content(std::string_view utf8Char) {
        if (_drawing) {
            return;
        }
        if (utf8Char == " " || utf8Char == "\t") {
            // Blanks wait for visible text: they go inside tags that open and outside tags that
            // close there, and are dropped at either end of a line.
            if (!_line.empty()) {
                _blanks += utf8Char;
            }
            return;
        }
        closeTags();
        _line += _blanks;
        _blanks.clear();
        openTags();
        if (utf8Char.size() == 1) {
            switch (utf8Char[0]) {
                case '&': _line += "&amp;"; return;
                case '<': _line += "&lt;"; return;
                case '>': _line += "&gt;"; return;
                default: break;
            }
        }
        _line += utf8Char;
    }

    void lineBreak() {
        _blanks.clear();
        if (!_line.empty()) {
            _lines.push_back(std::move(_line));
        }
        _line.clear();
    }

    std::string finish() {
        _blanks.clear();
        _desired = {};
        closeTags();
        if (!_line.empty()) {
            _lines.push_back(std::move(_line));
        }
        std::string out;
        for (std::size_t i = 0; i < _lines.size(); ++i) {
            if (i > 0) {
                out += '\n';
            }
            out += _lines[i];
        }
        return out;
    }

private:
    void applyTag(std::string_view tag) {
        if (tag.empty()) {
            return;
        }
        if (tag[0] == 'r') {  // \r or \rStyle: back to the style's defaults
            _desired = {};
            return;
        }
        if (tag[0] == 'p' && tag.size() > 1 &&
            std::all_of(tag.begin() + 1, tag.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            _drawing = tag != "p0";  // \p1 and up: the text is vector drawing commands
            return;
        }
        const auto it = std::find(STYLE_TAGS.begin(), STYLE_TAGS.end(), tag[0]);
        if (it == STYLE_TAGS.end()) {
            return;
        }
        const std::string_view arg = tag.substr(1);
        // Only a bare tag or a number: \bord, \blur, \be and \iclip are other tags.
        if (!arg.empty() && !std::all_of(arg.begin(), arg.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return;
        }
        int value = 0;
        if (!arg.empty()) {
            std::from_chars(arg.data(), arg.data() + arg.size(), value);
        }
        // \b also takes a font weight (400 normal, 700 bold).
        const bool on = value == 1 || (tag[0] == 'b' && value >= 600);
        _desired.on[static_cast<std::size_t>(it - STYLE_TAGS.begin())] = on;
    }

    static std::size_t indexOf(char tag) {
        return static_cast<std::size_t>(std::find(STYLE_TAGS.begin(), STYLE_TAGS.end(), tag) - STYLE_TAGS.begin());
    }

    // Closes the open tags that should no longer be open, with those above them, keeping them nested.
    void closeTags() {
        std::size_t keep = 0;
        while (keep < _open.size() && _desired.on[indexOf(_open[keep])]) {
            ++keep;
        }
        // At the start of a line, tags close at the end of the line before.
        std::string& target = _line.empty() && !_lines.empty() ? _lines.back() : _line;
        while (_open.size() > keep) {
            target += "</";
            target += _open.back();
            target += '>';
            _open.pop_back();
        }
    }

    void openTags() {
        for (std::size_t i = 0; i < STYLE_TAGS.size(); ++i) {
            if (_desired.on[i] && std::find(_open.begin(), _open.end(), STYLE_TAGS[i]) == _open.end()) {
                _line += '<';
                _line += STYLE_TAGS[i];
                _line += '>';
                _open.push_back(STYLE_TAGS[i]);
            }
        }
    }

    bool _drawing = false;
    StyleState _desired;
    std::vector<char> _open;
    std::string _line;
    std::string _blanks;
    std::vector<std::string> _lines;
};

std::size_t utf8Length(unsigned char lead) {
    if (lead >= 0xF0) {
        return 4;
    }
    if (lead >= 0xE0) {
        return 3;
    }
    if (lead >= 0xC0) {
        return 2;
    }
    return 1;
}

// A noncharacter, which never occurs in interchanged text: it stands for a '<' that is text.
constexpr std::string_view TEXT_ANGLE = "\xEF\xB7\x90";  // U+FDD0

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ASCII letters in either case, as the readers take them.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && av_strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// `text` starts at a '<'.
bool isSubRipTag(std::string_view text) {
    std::string_view rest = text.substr(1);
    const bool closing = rest.starts_with('/');
    if (closing) {
        rest.remove_prefix(1);
    }
    for (const std::string_view simple : {"b>", "i>", "u>", "font>"}) {
        if (startsWithNoCase(rest, simple)) {
            return true;
        }
    }
    // An opening font tag has attributes up to its '>', with no other tag inside.
    if (closing || !startsWithNoCase(rest, "font") || rest.size() < 5 || (rest[4] != ' ' && rest[4] != '\t')) {
        return false;
    }
    const std::size_t end = rest.find_first_of("<>");
    return end != std::string_view::npos && rest[end] == '>';
}

bool isHtmlTag(std::string_view text) {
    return text.size() > 1 && (isAsciiLetter(text[1]) || text[1] == '/' || text[1] == '!');
}

}  // namespace

std::string hideTextAngles(std::string_view text, TagSyntax syntax) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        if (text.substr(pos, TEXT_ANGLE.size()) == TEXT_ANGLE) {
            pos += TEXT_ANGLE.size() - 1;
            continue;
        }
        const char c = text[pos];
        if (c == '<') {
            const std::string_view rest = text.substr(pos);
            const bool tag = syntax == TagSyntax::SubRip ? isSubRipTag(rest) : isHtmlTag(rest);
            if (!tag) {
                out += TEXT_ANGLE;
                continue;
            }
        }
        out += c;
    }
    return out;
}

void restoreTextAngles(std::string& text) {
    if (text.find(TEXT_ANGLE) == std::string::npos) {
        return;
    }
    std::string restored;
    restored.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t pos = text.find(TEXT_ANGLE); pos != std::string::npos; pos = text.find(TEXT_ANGLE, from)) {
        restored.append(text, from, pos - from);
        restored += '<';
        from = pos + TEXT_ANGLE.size();
    }
    restored.append(text, from, std::string::npos);
    text = std::move(restored);
}

std::string renderSsaText(std::string_view text) {
    Renderer renderer;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == '{') {
            const std::size_t close = text.find('}', pos);
            if (close != std::string_view::npos) {
                renderer.applyOverrides(text.substr(pos + 1, close - pos - 1));
                pos = close + 1;
                continue;
            }
        } else if (c == '\\' && pos + 1 < text.size()) {
            const char code = text[pos + 1];
            if (code == 'N' || code == 'n') {
                renderer.lineBreak();
                pos += 2;
                continue;
            }
            if (code == 'h') {
                renderer.content("\u00A0");
                pos += 2;
                continue;
            }
            if (code == '{' || code == '}') {  // FFmpeg's readers escape literal braces
                renderer.content(text.substr(pos + 1, 1));
                pos += 2;
                continue;
            }
        } else if (c == '\n') {
            renderer.lineBreak();
            ++pos;
            continue;
        } else if (c == '\r' || (static_cast<unsigned char>(c) < 0x20 && c != '\t')) {
            ++pos;
            continue;
        }
        const std::size_t length = std::min(utf8Length(static_cast<unsigned char>(c)), text.size() - pos);
        renderer.content(text.substr(pos, length));
        pos += length;
    }
    return renderer.finish();
}

}  // namespace welmo
