/*
 * Turns the number of undone inputs into the exit code, and writes closing errors to the error
 * stream, flushed at once by std::endl.
 */
#include "app/run_summary.h"

#include <iostream>

#include "core/logging.h"

int finish_run(std::size_t undone, std::size_t total, std::string_view what) {
  if (undone == 0) {
    return 0;
  }
  std::cerr << undone << " of " << total << " " << what << "; see the messages above" << std::endl;
  return kExitInputsLeftUndone;
}

void report_run_error(const std::string& logger, const std::string& line) {
  std::cerr << line << std::endl;
  log_to_files(logger, spdlog::level::err, line);
}
