#pragma once
// ConsoleReporter: the program's Reporter. Progress lines go to standard
// output, problem lines to the error stream, each line flushed as it is
// written so that the two streams interleave on a terminal in the order the
// lines were reported.

#include <iostream>
#include <string_view>

#include "core/reporter.h"

class ConsoleReporter : public Reporter {
 public:
  void progress(std::string_view line) override { std::cout << line << std::endl; }
  void problem(std::string_view line) override { std::cerr << line << std::endl; }
};
