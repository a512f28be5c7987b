#pragma once
// Named loggers of the process-wide spdlog registry.
//
// Every workflow starts with the plain console loggers "GENERAL" and "FBW";
// the core context later replaces and adds loggers as the configuration says
// (rotating files in "logs", optional colour console). Engines look loggers
// up by name at each use through `named_logger`, which never fails: a name
// that no configuration created gets a plain console logger at warning
// level, so no warning or error is ever lost.

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/common.h>

namespace spdlog {
class logger;
}

// Line pattern of every logger: local time, level, logger name, message.
inline constexpr const char* kLogLinePattern = "%Y-%m-%d %H:%M:%S.%e [%^%l%$] (%n) %v";
// Folder of the log files, relative to the working directory.
inline constexpr const char* kLogFolder = "logs";
// Used when a logger entry gives no usable size or count.
inline constexpr int kDefaultLogMaxSize = 2097152;
inline constexpr int kDefaultLogMaxFiles = 1;

// Makes sure "GENERAL" and "FBW" exist, as plain console loggers at warning
// level when they are new. A library error is printed and the next name is
// tried. Returns true.
bool init_default_loggers();

// The logger called `name`; creates a plain console logger at warning level
// when the registry has none of that name.
std::shared_ptr<spdlog::logger> named_logger(const std::string& name);

// Logs `message` unchanged at trace level on "FBW".
void fbw_trace(const std::string& message);

// Maps a configured level word ("trace" ... "off") to its level; any other
// word means warning.
spdlog::level::level_enum level_from_word(std::string_view word);

// The log file of logger `name`: logs/<name>-LOG.txt.
std::string log_file_path(const std::string& name);
