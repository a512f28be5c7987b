#include "core/log_format.h"

#include <string>

#include <spdlog/pattern_formatter.h>

#include "core/environment.h"
#include "core/logging.h"

namespace {

// The message text with its control characters escaped.
class EscapedMessageFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string text = escaped(std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedMessageFlag>(); }
};

constexpr char kEscapedMessageFlag = '*';

// kLogLinePattern with its message flag "%v" taken by the escaping one.
std::string escaping_pattern() {
  std::string pattern = kLogLinePattern;
  const std::size_t message = pattern.find("%v");
  if (message != std::string::npos) {
    pattern.replace(message, 2, std::string("%") + kEscapedMessageFlag);
  }
  return pattern;
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_log_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local);
  formatter->add_flag<EscapedMessageFlag>(kEscapedMessageFlag).set_pattern(escaping_pattern());
  return formatter;
}
