#pragma once
// ConsoleReporter: the program's Reporter. Progress lines go to standard
// output, problem lines to the error stream. A problem line is written at
// once, after every progress line before it (the error stream is tied to
// standard output), so the two streams interleave on a terminal in the
// order the lines were reported. Progress lines are written as the C
// library's standard output writes them (a line at a time on a terminal,
// in blocks to a file or a pipe) and at the latest at flush(): a
// conversion writing many small files then spends no system call on each
// line when its output is redirected.

#include <iostream>
#include <string_view>

#include "core/reporter.h"

class ConsoleReporter : public Reporter {
 public:
  void progress(std::string_view line) override { std::cout << line << '\n'; }
  void problem(std::string_view line) override { std::cerr << line << std::endl; }
  void flush() override { std::cout.flush(); }
};
