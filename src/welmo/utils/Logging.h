#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace welmo::logging {

// The one line format of every handler: time stamp, thread name, level cut or padded to 8, logger name.
inline constexpr const char* LINE_PATTERN = "[%d/%m/%Y %I:%M:%S %p][%*][%&][%n]: %v";
inline constexpr std::size_t LOG_MAX_BYTES = 5'000'000;
inline constexpr std::size_t LOG_BACKUP_COUNT = 3;

// The logger of that name from the shared registry, created on first use. Every logger writes
// through the same set of sinks, so loggers made before `configure` still reach the log file.
std::shared_ptr<spdlog::logger> getLogger(const std::string& name);

// Sends every logger to the rotating log file, and to standard error as well when `debug` is set.
// The level is INFO in both modes. Warnings and errors logged before the first call are written
// out first.
void configure(const std::filesystem::path& logFile, bool debug);

// Back to the state before `configure` (tests call this between cases).
void reset();

// Stable, human-readable thread names for the log lines ("main", "worker-3", ...).
// A thread that never named itself is called "thread-N" the first time it logs.
void setThreadName(const std::string& name);
const std::string& threadName();

}  // namespace welmo::logging
