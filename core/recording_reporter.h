#pragma once
// Test-only Reporter that keeps every line it is given, in order, so that a
// test reads an engine's lines without a console.

#include <string>
#include <string_view>
#include <vector>

#include "core/reporter.h"

namespace testing_support {

class RecordingReporter : public Reporter {
 public:
  // The prefix that marks a problem line in lines().
  static constexpr std::string_view kProblemMark = "! ";

  void progress(std::string_view line) override {
    progress_.emplace_back(line);
    lines_.emplace_back(line);
  }
  void problem(std::string_view line) override {
    problems_.emplace_back(line);
    lines_.push_back(std::string(kProblemMark) + std::string(line));
  }

  const std::vector<std::string>& progress_lines() const { return progress_; }
  const std::vector<std::string>& problem_lines() const { return problems_; }
  // Both kinds in the order they came, problem lines after kProblemMark:
  //   progress "Processing: x", problem "Skipping x" => "Processing: x", "! Skipping x"
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> progress_;
  std::vector<std::string> problems_;
  std::vector<std::string> lines_;
};

}  // namespace testing_support
