#pragma once
// The end of a workflow run that may have left inputs undone.
//
// A run that finished but skipped, rejected or failed some of its inputs
// must not look like a complete one to a script that publishes the result:
// it ends with one summary line on the error stream and exit code 2. The
// closing line of standard output ("Done.") is printed before and stays the
// last line there.

#include <cstddef>
#include <string>
#include <string_view>

// Exit code of a run that finished with inputs left undone.
inline constexpr int kExitInputsLeftUndone = 2;

// 0 when `undone` is 0. Otherwise prints
// "<undone> of <total> <what>; see the messages above" on the error stream
// and returns kExitInputsLeftUndone.
//   (2, 40, "metadata files were not bundled")
//     => "2 of 40 metadata files were not bundled; see the messages above", 2
int finish_run(std::size_t undone, std::size_t total, std::string_view what);

// Reports `line`, an error that ends the run, once: on the error stream,
// whatever the configuration's loggers write to the console, and at error
// level into the log files of logger `logger` (not to its console: the
// line is there already).
void report_run_error(const std::string& logger, const std::string& line);
