#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace welmo {

// How the receiver draws text subtitles. Picture subtitles are burned into the video and keep
// their own look.
struct SubtitleStyle {
    enum class Background { None, Box, TranslucentBox };
    enum class Edge { None, Outline, DropShadow };
    enum class Font { SansSerif, Serif, Monospace };

    static constexpr int MIN_SIZE_PERCENT = 50;
    static constexpr int MAX_SIZE_PERCENT = 200;

    // Of the receiver's own text size.
    int sizePercent = 100;
    // "#RRGGBB", upper case.
    std::string color = "#FFFFFF";
    Background background = Background::TranslucentBox;
    Edge edge = Edge::None;
    Font font = Font::SansSerif;

    bool operator==(const SubtitleStyle&) const = default;

    // The names used on the command line and in settings.json.
    static constexpr std::array<Background, 3> BACKGROUNDS{Background::None, Background::Box, Background::TranslucentBox};
    static constexpr std::array<Edge, 3> EDGES{Edge::None, Edge::Outline, Edge::DropShadow};
    static constexpr std::array<Font, 3> FONTS{Font::SansSerif, Font::Serif, Font::Monospace};
    static std::string_view nameOf(Background background);
    static std::string_view nameOf(Edge edge);
    static std::string_view nameOf(Font font);
    static std::optional<Background> backgroundNamed(std::string_view name);
    static std::optional<Edge> edgeNamed(std::string_view name);
    static std::optional<Font> fontNamed(std::string_view name);

    // The colours offered by name, with their "#RRGGBB".
    struct NamedColor {
        const char* name;
        const char* rgb;
    };
    static constexpr std::array<NamedColor, 8> NAMED_COLORS{{{"white", "#FFFFFF"},
                                                             {"yellow", "#FFFF00"},
                                                             {"green", "#00FF00"},
                                                             {"cyan", "#00FFFF"},
                                                             {"blue", "#0000FF"},
                                                             {"magenta", "#FF00FF"},
                                                             {"red", "#FF0000"},
                                                             {"black", "#000000"}}};
    // "#RRGGBB" (any case) or a name of NAMED_COLORS, as "#RRGGBB" in upper case; nothing for
    // anything else.
    static std::optional<std::string> colorNamed(std::string_view text);
};

}  // namespace welmo
