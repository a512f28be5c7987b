#include "core/log_format.h"

#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/details/os.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/environment.h"
#include "core/logging.h"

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
      // Format characters that make a name read as another one.
      {"Reef \xE2\x80\xAEgpj.exe", "Reef \\u202egpj.exe"},
      {"a\xE2\x80\x8B" "b\xE2\x80\x8D" "c", "a\\u200bb\\u200dc"},
      {"\xE2\x81\xA6x\xE2\x81\xA9", "\\u2066x\\u2069"},
      {"\xEF\xBB\xBFname", "\\ufeffname"},
      // C1 control characters, which terminals may take as escape sequences.
      {"\xC2\x9B" "31mred", "\\u009b31mred"},
      {"a\xC2\x80" "b\xC2\x9D" "c\xC2\x9F", "a\\u0080b\\u009dc\\u009f"},
      // Neighbours of those ranges stay.
      {"\xE2\x80\x94 \xE2\x80\xAF \xE2\x81\xA5", "\xE2\x80\x94 \xE2\x80\xAF \xE2\x81\xA5"},
      {"\xC2\xA0 \xC2\xA9 \xC3\x80 \xC3\x9B", "\xC2\xA0 \xC2\xA9 \xC3\x80 \xC3\x9B"},
      {"cut \xE2\x80", "cut \xE2\x80"},
      {"cut \xC2", "cut \xC2"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(escaped(text), expected);
  }
  EXPECT_EQ(quoted("say \"hi\"\n"), "\"say \\\"hi\\\"\\n\"");
}

TEST(LogFormat, ANameWithALineBreakCannotForgeALogLine) {
  auto stream = std::make_shared<std::ostringstream>();
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream);
  Logger logger("FBW", sink);
  logger.set_formatter(make_log_formatter());
  logger.warn("Brand {} rejected", std::string("x\n2026-01-01 00:00:00.000 [info] (FBW) forged\x1b[0m"));

  const std::string text = stream->str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  // The line ends as spdlog ends lines on the platform ("\r\n" on Windows).
  EXPECT_TRUE(std::regex_match(
      text, std::regex(std::string(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[warning\] \(FBW\) Brand x\\n2026-01-01 )"
                                   R"(00:00:00\.000 \[info\] \(FBW\) forged\\x1b\[0m rejected)") +
                       spdlog::details::os::default_eol)))
      << text;
}

// The tool's own format texts keep their characters; only what comes in as
// an argument, or a message put together elsewhere, is escaped.
TEST(LogFormat, FormatTextsKeepTheirTabsAndArgumentsAreEscaped) {
  auto stream = std::make_shared<std::ostringstream>();
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream);
  Logger logger("FBW", sink);
  logger.set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, "|"));
  logger.set_level(spdlog::level::trace);
  const std::string name = "Tab\there";
  logger.debug("\t{}", "savefile");
  logger.debug("\tbitfield={}", 5);
  logger.warn("{} and {}", name, std::string_view("R\xE2\x80\xAE"));
  logger.error(std::string("built\nfrom a name {}"));
  EXPECT_EQ(stream->str(), "\tsavefile|\tbitfield=5|Tab\\there and R\\u202e|built\\nfrom a name {}|");
}
