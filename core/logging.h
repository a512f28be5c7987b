#pragma once
// Named loggers of the process-wide spdlog registry.
//
// Every workflow starts with the plain console loggers "GENERAL" and "FBW";
// the core context later replaces and adds loggers as the configuration says
// (rotating files in "logs", optional colour console). Engines look loggers
// up by name at each use through `named_logger`, which never fails: a name
// that no configuration created gets a plain console logger at warning
// level, so no warning or error is ever lost.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <spdlog/logger.h>

#include "core/environment.h"

// A logger of the tool. Its format texts are the tool's own and are written
// as they stand (a "\t{}" keeps its tab); every text argument, which may be
// a name read from a bundle, metadata file or server, is written escaped as
// by `escaped`, so that a line break or an escape sequence in it can never
// forge a log line or recolour a terminal. A message without arguments is
// written escaped as a whole: it may have been put together from such names.
// Everything else is spdlog's logger.
class Logger : public spdlog::logger {
 public:
  using spdlog::logger::logger;

  template <typename... Args>
  void trace(std::string_view format, const Args&... args) {
    write(spdlog::level::trace, format, args...);
  }
  template <typename... Args>
  void debug(std::string_view format, const Args&... args) {
    write(spdlog::level::debug, format, args...);
  }
  template <typename... Args>
  void info(std::string_view format, const Args&... args) {
    write(spdlog::level::info, format, args...);
  }
  template <typename... Args>
  void warn(std::string_view format, const Args&... args) {
    write(spdlog::level::warn, format, args...);
  }
  template <typename... Args>
  void error(std::string_view format, const Args&... args) {
    write(spdlog::level::err, format, args...);
  }
  template <typename... Args>
  void critical(std::string_view format, const Args&... args) {
    write(spdlog::level::critical, format, args...);
  }

 private:
  template <typename T>
  static decltype(auto) argument(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return escaped(std::string_view(value));
    } else {
      return (value);
    }
  }

  template <typename... Args>
  void write(spdlog::level::level_enum level, std::string_view format, const Args&... args) {
    if (!should_log(level)) {
      return;
    }
    if constexpr (sizeof...(Args) == 0) {
      spdlog::logger::log(level, spdlog::string_view_t(escaped(format)));
    } else {
      spdlog::logger::log(level, fmt::runtime(fmt::string_view(format.data(), format.size())), argument(args)...);
    }
  }
};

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
// when the registry has none of that name. A logger registered by other
// code than the tool's is replaced by a Logger with its sinks and level.
std::shared_ptr<Logger> named_logger(const std::string& name);

// Takes the console lines that the loggers write on a thread holding them
// back (HeldConsoleLines).
class ConsoleLineKeeper {
 public:
  virtual ~ConsoleLineKeeper() = default;
  // `write` writes the line to the console as its logger would have; it is
  // to be called once, on any thread.
  virtual void keep_console_line(std::function<void()> write) = 0;
};

// While an object lives, the lines that the tool's loggers would write to
// the console on the thread that made it go to `keeper` instead, so that
// they can be written in their place among the lines of a Reporter that
// keeps its lines too; the log files take them at once. Made and dropped
// on one thread.
class HeldConsoleLines {
 public:
  explicit HeldConsoleLines(ConsoleLineKeeper& keeper);
  ~HeldConsoleLines();
  HeldConsoleLines(const HeldConsoleLines&) = delete;
  HeldConsoleLines& operator=(const HeldConsoleLines&) = delete;

 private:
  ConsoleLineKeeper* previous_;
};

// Logs `message` as it stands (escaped as a whole, see Logger) on the logger
// called `name` at `level`, into its log files and other sinks but not to
// the console: its console sinks leave the line out. For a line that the
// caller writes to the console itself, so that the line shows there once
// whatever the loggers of the configuration write to the console.
void log_to_files(const std::string& name, spdlog::level::level_enum level, std::string_view message);

// Logs `message` unchanged at trace level on "FBW".
void fbw_trace(const std::string& message);

// Maps a configured level word ("trace" ... "off") to its level; any other
// word means warning.
spdlog::level::level_enum level_from_word(std::string_view word);

// The log file of logger `name`: logs/<name>-LOG.txt.
std::string log_file_path(const std::string& name);
