#pragma once

#include <cstdint>
#include <optional>

#include <CLI/CLI.hpp>

namespace welmo::cli {

// --segment-cache-mib N: the bound of a segmented stream's segments on the disk.
inline CLI::Option* addSegmentCacheOption(CLI::App* command, std::optional<std::uint64_t>& mib) {
    return command
        ->add_option("--segment-cache-mib", mib,
                     "at most this many MiB of segments on the disk while a segmented stream plays (default: the "
                     "smaller of 2048 and a quarter of the temporary folder's free space)")
        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 40));
}

}  // namespace welmo::cli
