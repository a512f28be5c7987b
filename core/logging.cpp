/*
 * Finds or creates loggers in spdlog's registry and decides per thread where their console lines
 * go. A line reaching a ConsoleSink is written at once unless a HeldConsoleLines object on that
 * thread has set a keeper, which then receives a closure that writes it later. log_to_files uses
 * the same path with a keeper that discards the closure, so other sinks still take the line.
 */
#include "core/logging.h"

#include <cstdio>

#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "core/console_sink.h"
#include "core/log_format.h"

namespace {

// Null while this thread's console lines go straight out. Being thread-local, it needs no lock,
// and holding lines on one thread leaves the others alone.
thread_local ConsoleLineKeeper* held_by = nullptr;

std::shared_ptr<Logger> make_console_logger(const std::string& name) {
  auto sink = std::make_shared<ConsoleSink>(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  auto logger = std::make_shared<Logger>(name, std::move(sink));
  logger->set_level(spdlog::level::warn);
  logger->set_formatter(make_log_formatter());
  return logger;
}

// Takes console lines and writes none of them.
class DroppedConsoleLines final : public ConsoleLineKeeper {
 public:
  void keep_console_line(std::function<void()> /*write*/) override {}
};

}  // namespace

// Saves the keeper in force so that holders can nest; they must end in reverse order, or the
// destructor would put back the wrong one.
HeldConsoleLines::HeldConsoleLines(ConsoleLineKeeper& keeper) : previous_(held_by) { held_by = &keeper; }

HeldConsoleLines::~HeldConsoleLines() { held_by = previous_; }

void ConsoleSink::log(const spdlog::details::log_msg& message) {
  if (ConsoleLineKeeper* keeper = held_by) {
    // A copy that owns its text: the message's own points into the logger's
    // buffer of this call.
    auto kept = std::make_shared<const spdlog::details::log_msg_buffer>(message);
    // Captures copies of the target and the buffer, not `this` or `message`, since the closure may
    // run later and on another thread. It flushes itself because the logger's own flush may have
    // passed by then.
    keeper->keep_console_line([console = target_, kept] {
      console->log(*kept);
      console->flush();
    });
    return;
  }
  target_->log(message);
}

bool init_default_loggers() {
  for (const char* name : {"GENERAL", "FBW"}) {
    try {
      if (!spdlog::get(name)) {
        spdlog::register_logger(make_console_logger(name));
      }
    } catch (const spdlog::spdlog_ex& error) {
      std::printf("Log initialization failed: %s\n", error.what());
    }
  }
  return true;
}

std::shared_ptr<Logger> named_logger(const std::string& name) {
  std::shared_ptr<Logger> logger;
  if (auto existing = spdlog::get(name)) {
    if (auto ours = std::dynamic_pointer_cast<Logger>(existing)) {
      return ours;
    }
    // The replacement shares the old logger's sinks, so the formatter set below changes those
    // sinks for both. The old one must be dropped before registering, as spdlog throws on a name
    // already taken.
    logger = std::make_shared<Logger>(name, existing->sinks().begin(), existing->sinks().end());
    logger->set_level(existing->level());
    logger->set_formatter(make_log_formatter());
    spdlog::drop(name);
  } else {
    logger = make_console_logger(name);
  }
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Registered meanwhile by someone else: use that one.
    return named_logger(name);
  }
  return logger;
}

void log_to_files(const std::string& name, spdlog::level::level_enum level, std::string_view message) {
  DroppedConsoleLines dropped;
  // Declared after `dropped`, so it is destroyed first and the thread's pointer never outlives the
  // keeper it names.
  const HeldConsoleLines held(dropped);
  // Escaped here because log() is inherited from spdlog and bypasses Logger's own escaping.
  named_logger(name)->log(level, spdlog::string_view_t(escaped(message)));
}

// With no arguments the message is not parsed as a format, so braces in it stay text.
void fbw_trace(const std::string& message) { named_logger("FBW")->trace(std::string_view(message)); }

// The match is exact and case-sensitive: "error" gives err, but "ERROR" falls through to warn.
spdlog::level::level_enum level_from_word(std::string_view word) {
  using spdlog::level::level_enum;
  static constexpr std::pair<std::string_view, level_enum> kWords[] = {
      {"trace", level_enum::trace},  {"debug", level_enum::debug}, {"info", level_enum::info},
      {"warning", level_enum::warn}, {"error", level_enum::err},   {"critical", level_enum::critical},
      {"off", level_enum::off},
  };
  for (const auto& [text, level] : kWords) {
    if (word == text) {
      return level;
    }
  }
  return level_enum::warn;
}

// Does not check `name`; setup_loggers does so with is_plain_file_name before it opens the path.
std::string log_file_path(const std::string& name) { return std::string(kLogFolder) + "/" + name + "-LOG.txt"; }
