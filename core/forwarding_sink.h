#pragma once
// ForwardingSink: a sink of the tool's loggers that hands the lines it
// takes to another sink, as its subclass's log() decides; flushing and
// formatting are the other sink's.

#include <memory>
#include <string>
#include <utility>

#include <spdlog/sinks/sink.h>

class ForwardingSink : public spdlog::sinks::sink {
 public:
  explicit ForwardingSink(std::shared_ptr<spdlog::sinks::sink> target) : target_(std::move(target)) {}

  void flush() override { target_->flush(); }
  void set_pattern(const std::string& pattern) override { target_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    target_->set_formatter(std::move(formatter));
  }

 protected:
  const std::shared_ptr<spdlog::sinks::sink> target_;
};
