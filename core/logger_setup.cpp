// Loggers of the configuration: a rotating file in "logs" each, optionally
// echoed to the colour console.

#include <chrono>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>
#ifdef _WIN32
#include <spdlog/sinks/wincolor_sink.h>
#else
#include <spdlog/sinks/ansicolor_sink.h>
#endif

#include "core/flatbuffers_wrapper.h"
#include "core/logging.h"
#include "qev-config_generated.h"


namespace {

#ifdef _WIN32
using ColorConsoleSink = spdlog::sinks::wincolor_stdout_sink_mt;
#else
using ColorConsoleSink = spdlog::sinks::ansicolor_stdout_sink_mt;
#endif

}  // namespace

bool FlatBuffersWrapper::setup_loggers() {
  named_logger("FBW");  // a plain console "FBW" when none exists yet
  const auto* loggers = config != nullptr ? config->loggers() : nullptr;
  if (loggers == nullptr) {
    named_logger("FBW")->warn("Configuration of loggers not found in config");
    return false;
  }
  ensure_directories(kLogFolder);

  for (const auto* entry : *loggers) {
    const std::string name = entry->name() ? entry->name()->str() : std::string();
    const std::string level_word = entry->level() ? entry->level()->str() : std::string("off");
    const int max_files = entry->max_files() > 0 ? entry->max_files() : kDefaultLogMaxFiles;
    const int max_size = entry->max_size() > 0 ? entry->max_size() : kDefaultLogMaxSize;
    const bool on_console = entry->on_console().value_or(false);

    spdlog::drop(name);
    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        log_file_path(name), static_cast<std::size_t>(max_size), static_cast<std::size_t>(max_files), false));
    if (on_console) {
      sinks.push_back(std::make_shared<ColorConsoleSink>(spdlog::color_mode::automatic));
    }
    auto logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    logger->set_level(level_from_word(level_word));
    logger->set_pattern(kLogLinePattern, spdlog::pattern_time_type::local);
    spdlog::register_logger(std::move(logger));
  }
  spdlog::flush_every(std::chrono::seconds(1));
  return true;
}
