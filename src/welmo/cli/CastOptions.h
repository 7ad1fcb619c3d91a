#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include <CLI/CLI.hpp>

#include "welmo/media/casting/cast/CastClient.h"

namespace welmo::cli {

// Hidden options of the commands that search for Cast devices, so a test can aim discovery at a
// responder on loopback and keep the search short.
struct DiscoveryArgs {
    std::string target;     // HOST:PORT, empty for the mDNS group
    double seconds = 10.0;  // how long a search runs
    int informationPort = 0;  // where the devices publish their device information; 0: the protocol's

    cast::DiscoveryOptions options() const {
        cast::DiscoveryOptions result;
        result.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000.0)));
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
    command->add_option("--discovery-target", args.target)
        ->group("")
        ->check([](const std::string& value) -> std::string {
            const auto colon = value.rfind(':');
            if (colon == std::string::npos || colon == 0 || colon + 1 == value.size()) {
                return "expected HOST:PORT";
            }
            const std::string port = value.substr(colon + 1);
            if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
                std::stoul(port) == 0 || std::stoul(port) > 65535) {
                return "port must be 1 to 65535";
            }
            return {};
        });
    command->add_option("--discovery-timeout", args.seconds)->group("")->check(CLI::Range(0.1, 600.0));
    command->add_option("--device-information-port", args.informationPort)->group("")->check(CLI::Range(1, 65535));
}

}  // namespace welmo::cli
