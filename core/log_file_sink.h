#pragma once
// LogFileSink: the file of a configured logger, spdlog's rotating file
// sink flushed at least once a second from the first line it takes on.
// The thread that flushes starts with that first line, so a run that logs
// nothing to a file starts none.

#include <memory>
#include <string>
#include <utility>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/sink.h>

class LogFileSink final : public spdlog::sinks::sink {
 public:
  explicit LogFileSink(std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> file) : file_(std::move(file)) {}

  void log(const spdlog::details::log_msg& message) override;
  void flush() override { file_->flush(); }
  void set_pattern(const std::string& pattern) override { file_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    file_->set_formatter(std::move(formatter));
  }

 private:
  std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> file_;
};
