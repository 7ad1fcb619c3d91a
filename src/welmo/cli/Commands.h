#pragma once

#include <CLI/CLI.hpp>

namespace welmo::cli {

// Each subcommand registers itself on the top-level parser. Its callback sets the exit status:
// 0 done, 1 error (one line on standard error), 2 usage error, 130 cancelled.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_ERROR = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_CANCELLED = 130;

void registerProbeCommand(CLI::App& app, int& status);
void registerTranscodeCommand(CLI::App& app, int& status);
void registerSubtitlesCommand(CLI::App& app, int& status);
void registerServeCommand(CLI::App& app, int& status);
void registerDevicesCommand(CLI::App& app, int& status);
void registerCastCommand(CLI::App& app, int& status);

}  // namespace welmo::cli
