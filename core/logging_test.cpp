#include "core/logging.h"

#include <regex>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "core/flatbuffers_wrapper.h"
#include "core/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

class LoggingTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedCwd cwd{dir.path()};
  ScopedEnv config_folder{"CONFIG_FOLDER_PATH", dir.path().string()};

  static void flush_all() {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  }
};

}  // namespace

TEST_F(LoggingTest, LevelWordsAreExact) {
  using spdlog::level::level_enum;
  const std::pair<const char*, level_enum> cases[] = {
      {"trace", level_enum::trace}, {"debug", level_enum::debug},       {"info", level_enum::info},
      {"warning", level_enum::warn}, {"error", level_enum::err},        {"critical", level_enum::critical},
      {"off", level_enum::off},      {"warn", level_enum::warn},        {"err", level_enum::warn},
      {"Trace", level_enum::warn},   {"trace ", level_enum::warn},      {"", level_enum::warn},
  };
  for (const auto& [word, level] : cases) {
    EXPECT_EQ(level_from_word(word), level) << '"' << word << '"';
  }
}

TEST_F(LoggingTest, DefaultLoggersAreConsoleLoggersAtWarning) {
  spdlog::drop("GENERAL");
  spdlog::drop("FBW");
  EXPECT_TRUE(init_default_loggers());
  for (const char* name : {"GENERAL", "FBW"}) {
    auto logger = spdlog::get(name);
    ASSERT_NE(logger, nullptr) << name;
    EXPECT_EQ(logger->level(), spdlog::level::warn);
  }
  // An existing logger is left alone.
  spdlog::get("FBW")->set_level(spdlog::level::trace);
  init_default_loggers();
  EXPECT_EQ(spdlog::get("FBW")->level(), spdlog::level::trace);
}

TEST_F(LoggingTest, UnconfiguredNamesGetAConsoleLoggerThatKeepsWarnings) {
  spdlog::drop("DEVICE");
  auto logger = named_logger("DEVICE");
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(logger->level(), spdlog::level::warn);
  EXPECT_EQ(named_logger("DEVICE"), logger);
}

TEST_F(LoggingTest, BuiltinConfigurationWritesEachLoggerToItsFileWithThePattern) {
  {
    FlatBuffersWrapper context(false);
  }
  named_logger("FBW")->warn("warned {}", 42);
  named_logger("FBW")->info("Successfully converted FlatBuffers binary to JSON.");
  named_logger("NETWORK")->trace("traced");
  flush_all();

  for (const char* name : {"GENERAL", "WEBSOCKET", "UI_COMM", "PRESET", "DEVICE", "FBW", "SESSION", "TIDE_LN",
                           "BUFFERS", "DEVICE MANAGER", "SEND WEBSOCKET", "NETWORK"}) {
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "logs" / (std::string(name) + "-LOG.txt"))) << name;
    EXPECT_EQ(spdlog::get(name)->level(),
              std::string(name) == "SEND WEBSOCKET" || std::string(name) == "NETWORK" ? spdlog::level::trace
                                                                                      : spdlog::level::warn);
  }
  const std::string fbw = read_file(dir.path() / "logs" / "FBW-LOG.txt");
  EXPECT_TRUE(std::regex_search(
      fbw, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[warning\] \(FBW\) warned 42$)",
                      std::regex::multiline)))
      << fbw;
  EXPECT_EQ(fbw.find("Successfully converted"), std::string::npos) << "info is below warning";
  EXPECT_NE(read_file(dir.path() / "logs" / "NETWORK-LOG.txt").find("[trace] (NETWORK) traced"),
            std::string::npos);
}

TEST_F(LoggingTest, ConfiguredEntriesReplaceLoggersAndFallBackOnOddValues) {
  write_file(dir.path() / "config.json", R"({ loggers: [
      { name: "FBW", level: "warn", max_files: 0, max_size: -5 },
      { name: "QUIET" },
      { name: "LOUD", level: "debug", on_console: false } ] })");
  {
    FlatBuffersWrapper context(false);
  }
  EXPECT_EQ(spdlog::get("FBW")->level(), spdlog::level::warn);
  EXPECT_EQ(spdlog::get("QUIET")->level(), spdlog::level::off);
  EXPECT_EQ(spdlog::get("LOUD")->level(), spdlog::level::debug);
  EXPECT_EQ(spdlog::get("LOUD")->sinks().size(), 1u) << "no console sink without on_console";
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "logs" / "QUIET-LOG.txt"));
}

TEST_F(LoggingTest, ConfigurationWithoutLoggerListKeepsTheConsoleLoggers) {
  write_file(dir.path() / "config.json", R"({ speaker_brands: [] })");
  spdlog::drop("FBW");
  init_default_loggers();
  auto before = spdlog::get("FBW");
  {
    FlatBuffersWrapper context(false);
  }
  EXPECT_EQ(spdlog::get("FBW"), before);
  EXPECT_FALSE(fs::exists(dir.path() / "logs"));
}
