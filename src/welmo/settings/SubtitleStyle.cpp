/*
 * Translates the choices of a subtitle style between their enumerators and text names, and brings
 * colour text to one form. The nameOf switches hold the enumerators' names; the reverse lookups
 * search by calling them, so both directions agree. Colours are only read, from a listed name or
 * hex digits.
 */
#include "welmo/settings/SubtitleStyle.h"

#include <algorithm>
#include <cctype>

namespace welmo {
namespace {

// Compares exactly, so "Box" finds nothing while "box" does. An enumerator missing from `members`
// is not found, even when nameOf knows it.
template <typename Enum, std::size_t N>
std::optional<Enum> named(std::string_view name, const std::array<Enum, N>& members) {
    for (Enum member : members) {
        if (SubtitleStyle::nameOf(member) == name) {
            return member;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string_view SubtitleStyle::nameOf(Background background) {
    switch (background) {
        case Background::None: return "none";
        case Background::Box: return "box";
        case Background::TranslucentBox: return "translucent-box";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "";
}

std::string_view SubtitleStyle::nameOf(Edge edge) {
    switch (edge) {
        case Edge::None: return "none";
        case Edge::Outline: return "outline";
        case Edge::DropShadow: return "drop-shadow";
    }
    return "";
}

std::string_view SubtitleStyle::nameOf(Font font) {
    switch (font) {
        case Font::SansSerif: return "sans-serif";
        case Font::Serif: return "serif";
        case Font::Monospace: return "monospace";
    }
    return "";
}

std::optional<SubtitleStyle::Background> SubtitleStyle::backgroundNamed(std::string_view name) {
    return named(name, BACKGROUNDS);
}
std::optional<SubtitleStyle::Edge> SubtitleStyle::edgeNamed(std::string_view name) { return named(name, EDGES); }
std::optional<SubtitleStyle::Font> SubtitleStyle::fontNamed(std::string_view name) { return named(name, FONTS); }

std::optional<std::string> SubtitleStyle::colorNamed(std::string_view text) {
    std::string lower(text);
    // Taken as unsigned char because std::tolower is undefined for negative values other than EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const NamedColor& color : NAMED_COLORS) {
        if (lower == color.name) {
            return std::string(color.rgb);
        }
    }
    // The length is tested first, so empty text never reaches lower[0] or begin() + 1.
    if (lower.size() != 7 || lower[0] != '#' ||
        !std::all_of(lower.begin() + 1, lower.end(), [](unsigned char c) { return std::isxdigit(c) != 0; })) {
        return std::nullopt;
    }
    // "#ff00Aa" was lowered to "#ff00aa" and leaves as "#FF00AA"; the "#" and digits are
    // unaffected.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::toupper(c); });
    return lower;
}

}  // namespace welmo
