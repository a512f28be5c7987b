#pragma once
// ProgressLine: one line on a terminal's error stream that is rewritten in
// place while a download runs ("12/1000 bundles, 48.0 KiB, 12.0 KiB/s").
// When the stream is no terminal it writes nothing at all, so logs and
// pipes see only the tool's ordinary lines.

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string>

#include "cloud/http_download.h"

// The text of the line: files done of all, bytes so far and the mean rate
// over `seconds`.
//   {12, 1000, 49152}, 4.0 s => "12/1000 bundles, 48.0 KiB, 12.0 KiB/s"
std::string progress_text(const BatchProgress& progress, double seconds);

class ProgressLine {
 public:
  ProgressLine(std::ostream& out, bool enabled)
      : out_(out), enabled_(enabled), start_(std::chrono::steady_clock::now()) {}
  ~ProgressLine() { clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Replaces the line by the text for `progress`.
  void show(const BatchProgress& progress);
  // Blanks the line, so that an ordinary line can be written; the next
  // show() draws it again below that.
  void clear();

 private:
  std::ostream& out_;
  bool enabled_;
  std::chrono::steady_clock::time_point start_;
  std::size_t width_ = 0;  // of the text on the line now; 0 when blank
};
