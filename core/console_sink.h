#pragma once
// ConsoleSink: the console of a logger of the tool, spdlog's console sink
// whose lines can be held back per thread. A line logged on a thread that
// holds its console lines (HeldConsoleLines, core/logging.h) goes to that
// thread's keeper, which writes it later through the console sink; every
// other line is written at once.

#include <memory>
#include <utility>

#include "core/forwarding_sink.h"

class ConsoleSink final : public ForwardingSink {
 public:
  explicit ConsoleSink(std::shared_ptr<spdlog::sinks::sink> console) : ForwardingSink(std::move(console)) {}

  void log(const spdlog::details::log_msg& message) override;
};
