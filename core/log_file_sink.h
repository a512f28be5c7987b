#pragma once
// LogFileSink: the file of a configured logger, spdlog's rotating file
// sink flushed at least once a second from the first line it takes on.
// The thread that flushes starts with that first line, so a run that logs
// nothing to a file starts none.

#include <memory>
#include <utility>

#include <spdlog/sinks/rotating_file_sink.h>

#include "core/forwarding_sink.h"

class LogFileSink final : public ForwardingSink {
 public:
  explicit LogFileSink(std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> file) : ForwardingSink(std::move(file)) {}

  void log(const spdlog::details::log_msg& message) override;
};
