#include "core/log_format.h"

#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/environment.h"

TEST(EscapedText, ControlCharactersBecomeEscapesAndOtherBytesStay) {
  const std::pair<std::string, std::string> cases[] = {
      {"Reef 12 (v2)", "Reef 12 (v2)"},
      {"K\xC3\xB6ln \xC3\x98", "K\xC3\xB6ln \xC3\x98"},  // UTF-8 stays as it is
      {"x\n2026-01-01", "x\\n2026-01-01"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(escaped(text), expected);
  }
  EXPECT_EQ(quoted("say \"hi\"\n"), "\"say \\\"hi\\\"\\n\"");
}

TEST(LogFormat, ANameWithALineBreakCannotForgeALogLine) {
  auto stream = std::make_shared<std::ostringstream>();
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream);
  spdlog::logger logger("FBW", sink);
  logger.set_formatter(make_log_formatter());
  logger.warn("Brand {} rejected", "x\n2026-01-01 00:00:00.000 [info] (FBW) forged\x1b[0m");

  const std::string text = stream->str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  // The line ends as spdlog ends lines on the platform ("\r\n" on Windows).
  EXPECT_TRUE(std::regex_match(
      text, std::regex(std::string(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[warning\] \(FBW\) Brand x\\n2026-01-01 )"
                                   R"(00:00:00\.000 \[info\] \(FBW\) forged\\x1b\[0m rejected)") +
                       spdlog::details::os::default_eol)))
      << text;
}
