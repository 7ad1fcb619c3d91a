#include "welmo/media/processing/subtitles/TextEncoding.h"

#include <iconv.h>
#include <uchardet/uchardet.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>

namespace welmo {

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when there is none.
std::size_t utf8SequenceLength(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) {
            low = 0xA0;  // overlong
        } else if (b0 == 0xED) {
            high = 0x9F;  // surrogates
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) {
            low = 0x90;  // overlong
        } else if (b0 == 0xF4) {
            high = 0x8F;  // past U+10FFFF
        }
    } else {
        return 0;
    }
    if (s.size() < length) {
        return 0;
    }
    if (byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string stripBom(std::string text) {
    if (text.starts_with(UTF8_BOM)) {
        text.erase(0, UTF8_BOM.size());
    }
    return text;
}

std::string detectEncoding(std::string_view bytes) {
    std::unique_ptr<std::remove_pointer_t<uchardet_t>, decltype(&uchardet_delete)> detector(uchardet_new(),
                                                                                           &uchardet_delete);
    if (!detector || uchardet_handle_data(detector.get(), bytes.data(), bytes.size()) != 0) {
        return {};
    }
    uchardet_data_end(detector.get());
    const char* charset = uchardet_get_charset(detector.get());
    return charset != nullptr ? charset : "";
}

// The whole text converted with iconv, or nothing when any byte does not convert.
std::optional<std::string> convertWithIconv(std::string_view bytes, const std::string& encoding) {
    iconv_t cd = iconv_open("UTF-8", encoding.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return std::nullopt;
    }
    std::string out;
    std::array<char, 4096> buffer{};
    char* in = const_cast<char*>(bytes.data());
    std::size_t inLeft = bytes.size();
    bool ok = true;
    while (inLeft > 0) {
        char* outPtr = buffer.data();
        std::size_t outLeft = buffer.size();
        const std::size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer.data(), buffer.size() - outLeft);
        if (rc == static_cast<std::size_t>(-1) && errno != E2BIG) {
            ok = false;  // an invalid or truncated sequence
            break;
        }
    }
    if (ok) {
        // Back to the initial shift state (stateful encodings).
        char* outPtr = buffer.data();
        std::size_t outLeft = buffer.size();
        iconv(cd, nullptr, nullptr, &outPtr, &outLeft);
        out.append(buffer.data(), buffer.size() - outLeft);
    }
    iconv_close(cd);
    if (!ok) {
        return std::nullopt;
    }
    return out;
}

// The Windows code page of the script of each single-byte charset that uchardet may guess
// besides the Windows ones themselves.
struct WindowsSibling {
    std::string_view guess;
    const char* windows;
};
constexpr std::array<WindowsSibling, 20> WINDOWS_SIBLINGS = {{
    {"ISO-8859-5", "WINDOWS-1251"},        {"KOI8-R", "WINDOWS-1251"},
    {"MAC-CYRILLIC", "WINDOWS-1251"},      {"IBM855", "WINDOWS-1251"},
    {"IBM866", "WINDOWS-1251"},            {"ISO-8859-2", "WINDOWS-1250"},
    {"ISO-8859-16", "WINDOWS-1250"},       {"MAC-CENTRALEUROPE", "WINDOWS-1250"},
    {"IBM852", "WINDOWS-1250"},            {"ISO-8859-15", "WINDOWS-1252"},
    {"ISO-8859-10", "WINDOWS-1252"},       {"ISO-8859-7", "WINDOWS-1253"},
    {"ISO-8859-9", "WINDOWS-1254"},        {"ISO-8859-3", "WINDOWS-1254"},
    {"ISO-8859-8", "WINDOWS-1255"},        {"ISO-8859-6", "WINDOWS-1256"},
    {"ISO-8859-4", "WINDOWS-1257"},        {"ISO-8859-13", "WINDOWS-1257"},
    {"VISCII", "WINDOWS-1258"},            {"TIS-620", "CP874"},
}};

// Below this many non-ASCII bytes the detector's guess among single-byte charsets is weak.
constexpr std::size_t LITTLE_TEXT_BYTES = 256;

// C1 control characters (U+0080..U+009F) never occur in real text; they show bytes read in the
// wrong code page.
bool hasC1Controls(std::string_view utf8) {
    for (std::size_t i = 0; i + 1 < utf8.size(); ++i) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const auto next = static_cast<unsigned char>(utf8[i + 1]);
        if (lead == 0xC2 && next >= 0x80 && next <= 0x9F) {
            return true;
        }
    }
    return false;
}

// The guess converted, or the Windows code page of its script when the bytes read as that and
// either the text is too little to trust the guess or the guess reads control characters.
std::optional<std::string> convertGuessed(std::string_view bytes, const std::string& guess) {
    std::optional<std::string> guessed = convertWithIconv(bytes, guess);
    const auto sibling = std::find_if(WINDOWS_SIBLINGS.begin(), WINDOWS_SIBLINGS.end(),
                                      [&](const WindowsSibling& s) { return s.guess == guess; });
    if (sibling == WINDOWS_SIBLINGS.end()) {
        return guessed;
    }
    const auto nonAscii = static_cast<std::size_t>(
        std::count_if(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
    if (guessed && nonAscii >= LITTLE_TEXT_BYTES && !hasC1Controls(*guessed)) {
        return guessed;
    }
    std::optional<std::string> windows = convertWithIconv(bytes, sibling->windows);
    if (windows && !hasC1Controls(*windows)) {
        return windows;
    }
    return guessed;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t length = utf8SequenceLength(bytes);
        if (length == 0) {
            return false;
        }
        bytes.remove_prefix(length);
    }
    return true;
}

std::string dropInvalidUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const std::size_t length = utf8SequenceLength(bytes);
        if (length == 0) {
            bytes.remove_prefix(1);
            continue;
        }
        out.append(bytes.substr(0, length));
        bytes.remove_prefix(length);
    }
    return out;
}

std::string windows1252ToUtf8(std::string_view bytes) {
    // 0x80..0x9F; 0 marks the bytes the code page leaves undefined. The rest matches Latin-1.
    static constexpr std::array<char16_t, 32> HIGH = {
        0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x80 && b <= 0x9F) {
            if (HIGH[b - 0x80] != 0) {
                appendUtf8(out, HIGH[b - 0x80]);
            }
        } else {
            appendUtf8(out, b);
        }
    }
    return out;
}

std::string subtitleTextToUtf8(std::string_view bytes) {
    if (isValidUtf8(bytes)) {
        return stripBom(std::string(bytes));
    }
    const std::string encoding = detectEncoding(bytes);
    if (encoding == "UTF-8") {
        // Mostly UTF-8 with a few broken bytes: keep the good part.
        return stripBom(dropInvalidUtf8(bytes));
    }
    // Latin-1 text in the wild is Windows-1252 (its C1 control range holds €, quotes and dashes).
    if (!encoding.empty() && encoding != "ASCII" && encoding != "ISO-8859-1" && encoding != "WINDOWS-1252") {
        if (auto converted = convertGuessed(bytes, encoding); converted && isValidUtf8(*converted)) {
            return stripBom(std::move(*converted));
        }
    }
    return windows1252ToUtf8(bytes);
}

}  // namespace welmo
