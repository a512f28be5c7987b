#include "app/progress_line.h"

#include <cstdio>

namespace {

// `bytes` with a binary unit and one decimal: "512 B", "48.0 KiB", "3.2 MiB".
std::string byte_text(double bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t unit = 0;
  while (bytes >= 1024 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    bytes /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, kUnits[unit]);
  return text;
}

}  // namespace

std::string progress_text(const BatchProgress& progress, double seconds) {
  const double rate = seconds > 0 ? static_cast<double>(progress.bytes) / seconds : 0;
  return std::to_string(progress.files_done) + "/" + std::to_string(progress.files_total) + " bundles, " +
         byte_text(static_cast<double>(progress.bytes)) + ", " + byte_text(rate) + "/s";
}

void ProgressLine::show(const BatchProgress& progress) {
  if (!enabled_) {
    return;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const std::string text = progress_text(progress, seconds);
  // Blanks cover what a longer text before left; no escape sequences, so
  // any console shows it.
  out_ << '\r' << text << std::string(width_ > text.size() ? width_ - text.size() : 0, ' ') << std::flush;
  width_ = text.size();
}

void ProgressLine::clear() {
  if (!enabled_ || width_ == 0) {
    return;
  }
  out_ << '\r' << std::string(width_, ' ') << '\r' << std::flush;
  width_ = 0;
}
