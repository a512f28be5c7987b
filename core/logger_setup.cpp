// Loggers of the configuration: a rotating file in "logs" each, optionally
// echoed to the colour console.
//
// A configuration that verifies never stops the tool here: a logger whose
// file cannot be used (a name that is no plain file name, a log file or
// folder that cannot be opened) logs to the console only, and a
// `max_files` or `max_size` that is given but out of range (0 or below, or
// more rotated files than the file sink keeps) falls back to its default;
// each case is warned about on "FBW". A setting left out takes its default
// without a word.

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#ifdef _WIN32
#include <spdlog/sinks/wincolor_sink.h>
#else
#include <fcntl.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "core/console_sink.h"
#include "core/environment.h"
#include "core/file_io.h"
#include "core/flatbuffers_wrapper.h"
#include "core/log_file_sink.h"
#include "core/log_format.h"
#include "core/logging.h"
#include "qev-config_generated.h"

namespace {

#ifdef _WIN32
using ColorConsoleSink = spdlog::sinks::wincolor_stdout_sink_mt;
#else
using ColorConsoleSink = spdlog::sinks::ansicolor_stdout_sink_mt;
#endif

// The rotating file sink refuses to keep more rotated files than this.
constexpr int kMaxLogFiles = 200000;

// File descriptors kept free for the work itself (bundles, downloads,
// converted files) however many loggers the configuration names.
constexpr int kReservedDescriptors = 64;

// Why the log file at `path` cannot be used, or empty when it can: opened
// once here, so that a file that cannot be opened costs one attempt rather
// than the file sink's retries, and so that log files never take the last
// descriptors of the process.
std::string log_file_problem(const std::filesystem::path& path) {
#ifdef _WIN32
  std::FILE* file = ::_wfopen(path.c_str(), L"ab");
  if (file == nullptr) {
    return std::generic_category().message(errno);
  }
  std::fclose(file);
#else
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    return std::generic_category().message(errno);
  }
  ::close(fd);
  // Descriptors are handed out lowest first, so `fd` tells how many are
  // open.
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<rlim_t>(fd) + kReservedDescriptors >= limit.rlim_cur) {
    return "too few file descriptors are left (" + std::to_string(limit.rlim_cur) + " at most)";
  }
#endif
  return {};
}

// The setting `field` of logger `name`: `configured` when it is from 1 to
// `most`, `fallback` when it is not set, and otherwise `fallback` after a
// warning.
int logger_setting(const std::string& name, const char* field, flatbuffers::Optional<std::int32_t> configured, int most,
                   int fallback) {
  if (!configured) {
    return fallback;
  }
  const int value = *configured;
  if (value <= 0) {
    named_logger("FBW")->warn("FlatBuffersWrapper::setup_loggers - Logger {}: {} {} is not above 0; using {}.",
                              quoted(name), field, value, fallback);
    return fallback;
  }
  if (value > most) {
    named_logger("FBW")->warn("FlatBuffersWrapper::setup_loggers - Logger {}: {} {} is more than {}; using {}.",
                              quoted(name), field, value, most, fallback);
    return fallback;
  }
  return value;
}

// The rotating file sink of logger `name` in "logs", then the colour
// console sink when asked for, or when there is no file sink: the name
// would leave "logs" or the file does not open.
std::vector<spdlog::sink_ptr> make_sinks(const std::string& name, int max_size, int max_files, bool on_console) {
  std::vector<spdlog::sink_ptr> sinks;
  if (!is_plain_file_name(name)) {
    named_logger("FBW")->warn(
        "FlatBuffersWrapper::setup_loggers - Logger name {} is not a plain file name. It logs to the console only.",
        quoted(name));
  } else {
    const std::filesystem::path file = path_of(log_file_path(name));
    std::string problem = log_file_problem(file);
    if (problem.empty()) {
      try {
        sinks.push_back(std::make_shared<LogFileSink>(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            file.native(), static_cast<std::size_t>(max_size), static_cast<std::size_t>(max_files), false)));
      } catch (const spdlog::spdlog_ex& error) {
        problem = error.what();
      }
    }
    if (!problem.empty()) {
      named_logger("FBW")->warn(
          "FlatBuffersWrapper::setup_loggers - Logger {} cannot open its log file: {}. It logs to the console only.",
          quoted(name), problem);
    }
  }
  if (on_console || sinks.empty()) {
    sinks.push_back(std::make_shared<ConsoleSink>(std::make_shared<ColorConsoleSink>(spdlog::color_mode::automatic)));
  }
  return sinks;
}

}  // namespace

void LogFileSink::log(const spdlog::details::log_msg& message) {
  target_->log(message);
  static std::once_flag started;
  std::call_once(started, [] { spdlog::flush_every(std::chrono::seconds(1)); });
}

bool FlatBuffersWrapper::setup_loggers() {
  named_logger("FBW");  // a plain console "FBW" when none exists yet
  const auto* loggers = config != nullptr ? config->loggers() : nullptr;
  if (loggers == nullptr) {
    named_logger("FBW")->warn("Configuration of loggers not found in config");
    return false;
  }
  try {
    ensure_directories(kLogFolder);
  } catch (const std::filesystem::filesystem_error& error) {
    // Every file sink fails then and says so; the loggers still work.
    named_logger("FBW")->warn("FlatBuffersWrapper::setup_loggers - Cannot make the log folder: {}", error.what());
  }

  for (const auto* entry : *loggers) {
    const std::string name = entry->name() ? entry->name()->str() : std::string();
    const std::string level_word = entry->level() ? entry->level()->str() : std::string("off");
    const int max_files = logger_setting(name, "max_files", entry->max_files(), kMaxLogFiles, kDefaultLogMaxFiles);
    const int max_size = logger_setting(name, "max_size", entry->max_size(), INT_MAX, kDefaultLogMaxSize);
    const bool on_console = entry->on_console().value_or(false);

    // Before the drop: a warning about an entry named "FBW" would otherwise
    // register a new "FBW" in its place, and the registration below throw.
    const std::vector<spdlog::sink_ptr> sinks = make_sinks(name, max_size, max_files, on_console);
    spdlog::drop(name);
    auto logger = std::make_shared<Logger>(name, sinks.begin(), sinks.end());
    logger->set_level(level_from_word(level_word));
    logger->set_formatter(make_log_formatter());
    spdlog::register_logger(std::move(logger));
  }
  return true;
}
