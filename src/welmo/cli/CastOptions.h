/*
 * Binds command-line options to caller-owned structs and turns the typed text into values the
 * casting code takes. CLI11 keeps references to the fields and writes them during parsing, so the
 * structs must outlive the parse and be read only from a command's callback. Checks and transforms
 * run before a value is stored; the later conversion to discovery options relies on them and tests
 * little itself.
 */
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "welmo/media/casting/cast/CastClient.h"
#include "welmo/settings/SubtitleStyle.h"

namespace welmo::cli {

// Hidden options of the commands that search for Cast devices, so a test can aim discovery at a
// responder on loopback and keep the search short.
struct DiscoveryArgs {
    std::string target;     // HOST:PORT, empty for the mDNS group
    double seconds = 10.0;  // how long a search runs
    int informationPort = 0;  // where the devices publish their device information; 0: the protocol's

    // Call it after parsing. A non-empty target must have passed the check in addDiscoveryOptions,
    // because the split below assumes a colon with a number behind it.
    cast::DiscoveryOptions options() const {
        cast::DiscoveryOptions result;
        // Rounds instead of truncating, so a product just under a whole number does not lose a
        // millisecond; 2.5 seconds becomes 2500 ms.
        result.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000.0)));
        // At 0 the field keeps the default that DiscoveryOptions gives it.
        if (informationPort > 0) {
            result.informationPort = static_cast<std::uint16_t>(informationPort);
        }
        if (!target.empty()) {
            const auto colon = target.rfind(':');
            result.targetHost = target.substr(0, colon);
            result.targetPort = static_cast<std::uint16_t>(std::stoul(target.substr(colon + 1)));
        }
        return result;
    }
};

inline void addDiscoveryOptions(CLI::App* command, DiscoveryArgs& args) {
    // The empty group name keeps an option out of the help text while it still parses.
    command->add_option("--discovery-target", args.target)
        ->group("")
        ->check([](const std::string& value) -> std::string {
            const auto colon = value.rfind(':');
            if (colon == std::string::npos || colon == 0 || colon + 1 == value.size()) {
                return "expected HOST:PORT";
            }
            const std::string port = value.substr(colon + 1);
            // The order matters: only digits, at most five of them, reach std::stoul, so it can
            // neither throw nor overflow. 123456 stops at the length test, 99999 at the range
            // test.
            if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
                std::stoul(port) == 0 || std::stoul(port) > 65535) {
                return "port must be 1 to 65535";
            }
            return {};
        });
    command->add_option("--discovery-timeout", args.seconds)->group("")->check(CLI::Range(0.1, 600.0));
    // The range makes the later cast to 16 bits lossless. 0 cannot be typed; it only stands for an
    // absent option.
    command->add_option("--device-information-port", args.informationPort)->group("")->check(CLI::Range(1, 65535));
}

// The look of text subtitles on the receiver. A value outside the choices is a usage error.
inline void addSubtitleStyleOptions(CLI::App* command, SubtitleStyle& style) {
    // The names of `members` alone are taken, never their numbers.
    const auto choice = [command](const char* name, auto& field, const auto& members, const std::string& help) {
        std::string names;
        for (auto member : members) {
            names += std::string(names.empty() ? "" : "|") + std::string(SubtitleStyle::nameOf(member));
        }
        // The transform runs during parsing, after this lambda has returned, so it holds its own
        // copies of the members and the joined names.
        command->add_option(name, field, help)
            ->type_name(names)
            ->transform([members, names](const std::string& value) {
                for (auto member : members) {
                    if (SubtitleStyle::nameOf(member) == value) {
                        // CLI11 converts this number back into the enum field, which is why a
                        // matched name is replaced by its value.
                        return std::to_string(static_cast<int>(member));
                    }
                }
                throw CLI::ValidationError("expected one of " + names + ", got '" + value + "'");
            });
    };
    command
        ->add_option("--subtitle-size", style.sizePercent,
                     "text subtitle size in percent of the receiver's own, 50 to 200 (100)")
        ->type_name("PERCENT")
        ->check(CLI::Range(SubtitleStyle::MIN_SIZE_PERCENT, SubtitleStyle::MAX_SIZE_PERCENT));
    std::string colors;
    for (const auto& color : SubtitleStyle::NAMED_COLORS) {
        colors += std::string(colors.empty() ? "" : ", ") + color.name;
    }
    command
        ->add_option("--subtitle-color", style.color, "text subtitle colour: #RRGGBB or " + colors + " (white)")
        ->type_name("COLOR")
        ->transform([](const std::string& value) {
            // The field receives the text colorNamed returns, not what was typed. The default
            // named in the help is plain text; without the option the style keeps the value it
            // came with.
            const auto color = SubtitleStyle::colorNamed(value);
            if (!color) {
                throw CLI::ValidationError("expected #RRGGBB or a colour name, got '" + value + "'");
            }
            return *color;
        });
    choice("--subtitle-background", style.background, SubtitleStyle::BACKGROUNDS,
           "behind text subtitles (translucent-box)");
    choice("--subtitle-edge", style.edge, SubtitleStyle::EDGES, "edge of text subtitles (none)");
    choice("--subtitle-font", style.font, SubtitleStyle::FONTS, "font family of text subtitles (sans-serif)");
}

}  // namespace welmo::cli
