#pragma once
// ConsoleSink: the console of a logger of the tool, spdlog's console sink
// whose lines can be held back per thread. A line logged on a thread that
// holds its console lines (HeldConsoleLines, core/logging.h) goes to that
// thread's keeper, which writes it later through this sink; every other
// line is written at once.

#include <memory>
#include <string>
#include <utility>

#include <spdlog/sinks/sink.h>

class ConsoleSink final : public spdlog::sinks::sink {
 public:
  explicit ConsoleSink(std::shared_ptr<spdlog::sinks::sink> console) : console_(std::move(console)) {}

  void log(const spdlog::details::log_msg& message) override;
  void flush() override { console_->flush(); }
  void set_pattern(const std::string& pattern) override { console_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    console_->set_formatter(std::move(formatter));
  }

 private:
  std::shared_ptr<spdlog::sinks::sink> console_;
};
