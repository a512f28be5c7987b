/*
 * Makes a new formatter on each call, as a logger takes ownership of its own.
 */
#include "core/log_format.h"

#include <spdlog/pattern_formatter.h>

#include "core/logging.h"

std::unique_ptr<spdlog::formatter> make_log_formatter() {
  return std::make_unique<spdlog::pattern_formatter>(kLogLinePattern, spdlog::pattern_time_type::local);
}
