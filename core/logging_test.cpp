/*
 * Drives the logging setup from outside: a test writes `config.json` into a scratch folder, builds
 * a FlatBuffersWrapper and then inspects spdlog's registry and the files on disk. The registry
 * belongs to the process, so loggers outlive the wrapper that made them and carry over from test
 * to test; that is why several tests drop a name before they begin. Warnings about the
 * configuration arrive on "FBW", where a LogCapture made before the wrapper collects them. File
 * contents are read only after a flush or after waiting for one.
 */
#include "core/logging.h"

#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif
#include <cerrno>
#include <cstring>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "core/console_sink.h"
#include "core/context_folder_fixture.h"
#include "core/flatbuffers_wrapper.h"
#include "core/log_file_sink.h"
#include "core/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

class LoggingTest : public ContextFolderTest {
 protected:
  // Reaches the loggers registered at this moment; one that was dropped earlier is not flushed.
  static void flush_all() {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  }
};

}  // namespace

TEST_F(LoggingTest, LevelWordsAreExact) {
  using spdlog::level::level_enum;
  // The second half holds near misses: spdlog's short form "err", a capital letter, a trailing
  // space and the empty word all give `warn`. "warn" gives the same level, so this row cannot tell
  // a match from the fallback.
  const std::pair<const char*, level_enum> cases[] = {
      {"trace", level_enum::trace},  {"debug", level_enum::debug}, {"info", level_enum::info},
      {"warning", level_enum::warn}, {"error", level_enum::err},   {"critical", level_enum::critical},
      {"off", level_enum::off},      {"warn", level_enum::warn},   {"err", level_enum::warn},
      {"Trace", level_enum::warn},   {"trace ", level_enum::warn}, {"", level_enum::warn},
  };
  for (const auto& [word, level] : cases) {
    EXPECT_EQ(level_from_word(word), level) << '"' << word << '"';
  }
}

TEST_F(LoggingTest, DefaultLoggersAreConsoleLoggersAtWarning) {
  // Without the drops, loggers left by an earlier test would be found and their creation would go
  // untested.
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
  // `trace` differs from the default `warn`, so a second call that replaced or reset the logger
  // would show in the level.
  init_default_loggers();
  EXPECT_EQ(spdlog::get("FBW")->level(), spdlog::level::trace);
}

TEST_F(LoggingTest, UnconfiguredNamesGetAConsoleLoggerThatKeepsWarnings) {
  spdlog::drop("DEVICE");
  auto logger = named_logger("DEVICE");
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(logger->level(), spdlog::level::warn);
  // Compares pointers: the second call must return the registered object, not an equal new one.
  EXPECT_EQ(named_logger("DEVICE"), logger);
}

TEST_F(LoggingTest, BuiltinConfigurationWritesEachLoggerToItsFileWithThePattern) {
  { FlatBuffersWrapper context(folders, false); }
  // The wrapper is already gone here. The loggers still work because the registry holds them, not
  // the wrapper.
  named_logger("FBW")->warn("warned {}", 42);
  named_logger("FBW")->info("Successfully converted FlatBuffers binary to JSON.");
  named_logger("NETWORK")->trace("traced");
  // File output is buffered, so the lines must be flushed before the files are read below.
  flush_all();

  for (const char* name : {"GENERAL", "WEBSOCKET", "UI_COMM", "PRESET", "DEVICE", "FBW", "SESSION", "TIDE_LN",
                           "BUFFERS", "DEVICE MANAGER", "SEND WEBSOCKET", "NETWORK"}) {
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "logs" / (std::string(name) + "-LOG.txt"))) << name;
    // Two of the twelve names log from `trace`, the other ten from `warn`. Loggers that were never
    // written to must have a file as well.
    EXPECT_EQ(spdlog::get(name)->level(), std::string(name) == "SEND WEBSOCKET" || std::string(name) == "NETWORK"
                                              ? spdlog::level::trace
                                              : spdlog::level::warn);
  }
  const std::string fbw = read_file(dir.path() / "logs" / "FBW-LOG.txt");
  // `multiline` lets ^ and $ match at each line, so the whole line is checked wherever it stands
  // in the file.
  EXPECT_TRUE(std::regex_search(
      fbw,
      std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[warning\] \(FBW\) warned 42$)", std::regex::multiline)))
      << fbw;
  EXPECT_EQ(fbw.find("Successfully converted"), std::string::npos) << "info is below warning";
  EXPECT_NE(read_file(dir.path() / "logs" / "NETWORK-LOG.txt").find("[trace] (NETWORK) traced"), std::string::npos);
}

// Nobody flushes here: a line reaches its file within about a second of
// being logged, as long as the run goes on.
TEST_F(LoggingTest, ALoggedLineReachesItsFileWithinASecond) {
  { FlatBuffersWrapper context(folders, false); }
  named_logger("FBW")->warn("on its way");
  const fs::path file = dir.path() / "logs" / "FBW-LOG.txt";
  std::string text;
  // Polls every 100 ms and stops at the first sight of the text. The 50 rounds allow about 5
  // seconds, so a slow machine does not fail the test.
  for (int tenths = 0; tenths < 50 && text.find("on its way") == std::string::npos; ++tenths) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    text = read_file(file);
  }
  EXPECT_NE(text.find("[warning] (FBW) on its way"), std::string::npos) << text;
}

TEST_F(LoggingTest, ConfiguredEntriesReplaceLoggersAndFallBackOnOddValues) {
  // "FBW" has a level word that is not known plus two numbers out of range, and "QUIET" gives
  // nothing but its name.
  write_file(dir.path() / "config.json", R"({ loggers: [
      { name: "FBW", level: "warn", max_files: 0, max_size: -5 },
      { name: "QUIET" },
      { name: "LOUD", level: "debug", on_console: false } ] })");
  { FlatBuffersWrapper context(folders, false); }
  EXPECT_EQ(spdlog::get("FBW")->level(), spdlog::level::warn);
  // A missing level means `off`, while an unknown level word means `warn`.
  EXPECT_EQ(spdlog::get("QUIET")->level(), spdlog::level::off);
  EXPECT_EQ(spdlog::get("LOUD")->level(), spdlog::level::debug);
  EXPECT_EQ(spdlog::get("LOUD")->sinks().size(), 1u) << "no console sink without on_console";
  // The file is there although the logger is off: it is created during setup, not by the first
  // line.
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "logs" / "QUIET-LOG.txt"));
}

namespace {

// The logger must be registered, since the result of `spdlog::get` is dereferenced unchecked. Only
// sinks attached directly are looked at, not one wrapped inside another sink.
bool has_file_sink(const std::string& logger) {
  for (const auto& sink : spdlog::get(logger)->sinks()) {
    if (std::dynamic_pointer_cast<LogFileSink>(sink)) return true;
  }
  return false;
}

}  // namespace

TEST_F(LoggingTest, NamesThatAreNoPlainFileNameLogToTheConsoleOnly) {
  // Deep enough that "../../x" from "logs" stays inside the scratch folder.
  const fs::path run = dir.path() / "w1" / "w2" / "run";
  fs::create_directories(run);
  // The `logs` folder is created under the working directory, while `config.json` is still read
  // from the scratch folder.
  ScopedCwd in_run(run);
  write_file(dir.path() / "config.json", R"({ loggers: [
      { name: "../../x", level: "info" }, { name: "a/../../b/c", level: "info" }, { name: "..", level: "info" },
      { name: "GOOD", level: "info" } ] })");
  // "FBW" is not in this configuration, so setup leaves the captured logger in place.
  LogCapture log("FBW", "warning");
  { FlatBuffersWrapper context(folders, false); }
  for (const char* name : {"../../x", "a/../../b/c", ".."}) {
    SCOPED_TRACE(name);
    ASSERT_NE(spdlog::get(name), nullptr);
    // One sink that is no file sink: the console stands in even though `on_console` was not given.
    // The level from the configuration still applies.
    EXPECT_EQ(spdlog::get(name)->sinks().size(), 1u);
    EXPECT_FALSE(has_file_sink(name));
    EXPECT_EQ(spdlog::get(name)->level(), spdlog::level::info);
  }
  EXPECT_TRUE(has_file_sink("GOOD"));
  // Taken from the top of the scratch folder, so a file that left `logs` would be listed:
  // "../../x" would land in `w1/w2`.
  const auto files = snapshot_tree(dir.path());
  std::vector<std::string> names;
  for (const auto& [name, content] : files) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"config.json", "w1/w2/run/logs/GOOD-LOG.txt"}));
  // The snapshot lists files only, so folders made on the way need their own checks. From
  // `run/logs`, "a/../../b/c" passes through `logs/a` and ends in `run/b`.
  EXPECT_FALSE(fs::exists(run / "logs" / "a"));
  EXPECT_FALSE(fs::exists(run / "b"));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "warning FlatBuffersWrapper::setup_loggers - Logger name \"../../x\" is not a plain "
                             "file name. It logs to the console only.",
                             "warning FlatBuffersWrapper::setup_loggers - Logger name \"a/../../b/c\" is not a "
                             "plain file name. It logs to the console only.",
                             "warning FlatBuffersWrapper::setup_loggers - Logger name \"..\" is not a plain file "
                             "name. It logs to the console only."}));
}

TEST_F(LoggingTest, SettingsTheFileSinkRefusesFallBackAndNeverStopTheTool) {
  // 200000 is the largest `max_files` accepted, so "LIMIT" must pass without a warning while
  // "MANY" and "FBW" fall back.
  write_file(dir.path() / "config.json", R"({ loggers: [
      { name: "MANY", level: "info", max_files: 300000 },
      { name: "LIMIT", level: "info", max_files: 200000 },
      { name: "BLOCKED", level: "info" },
      { name: "FBW", level: "warning", max_files: 2147483647 } ] })");
  fs::create_directories(dir.path() / "logs" / "BLOCKED-LOG.txt");  // a folder where the file belongs
  LogCapture log("FBW", "warning");
  std::unique_ptr<FlatBuffersWrapper> context;
  ASSERT_NO_THROW(context = std::make_unique<FlatBuffersWrapper>(folders, false));
  EXPECT_TRUE(has_file_sink("MANY"));
  EXPECT_TRUE(has_file_sink("LIMIT"));
  EXPECT_TRUE(has_file_sink("FBW"));
  EXPECT_FALSE(has_file_sink("BLOCKED"));
  ASSERT_EQ(spdlog::get("BLOCKED")->sinks().size(), 1u) << "a console sink instead";
  EXPECT_EQ(spdlog::get("BLOCKED")->level(), spdlog::level::info);

  const auto lines = log.lines();  // "FBW" comes last: every warning reached the capture
  // One warning each for "MANY", "BLOCKED" and "FBW", in configuration order. A fatal check,
  // because the lines are indexed below.
  ASSERT_EQ(lines.size(), 3u) << log.text();
  EXPECT_EQ(
      lines[0],
      "warning FlatBuffersWrapper::setup_loggers - Logger \"MANY\": max_files 300000 is more than 200000; using 1.");
  // `rfind(..., 0) == 0` means "starts with". The reason in the middle of the line comes from the
  // failed open and may differ between systems, so only the beginning and the ending are compared.
  EXPECT_EQ(
      lines[1].rfind("warning FlatBuffersWrapper::setup_loggers - Logger \"BLOCKED\" cannot open its log file: ", 0),
      0u)
      << lines[1];
  EXPECT_NE(lines[1].find(". It logs to the console only."), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2],
            "warning FlatBuffersWrapper::setup_loggers - Logger \"FBW\": max_files 2147483647 is more than "
            "200000; using 1.");
}

// A `max_files` or `max_size` that is given but out of range gets a warning
// and the default; one left out takes the default without a word.
TEST_F(LoggingTest, LogSettingsOutOfRangeAreWarnedAboutAndFallBack) {
  struct Case {
    const char* settings;
    const char* warning;  // empty: none
  };
  const std::string head = "warning FlatBuffersWrapper::setup_loggers - Logger \"L\": ";
  // Covers both sides of each bound: 0 and 1, 200000 and 200001, and the ends of the 32-bit range.
  // The fallback 2097152 is 2 * 1024 * 1024.
  const Case cases[] = {
      {"max_size: -5", "max_size -5 is not above 0; using 2097152."},
      {"max_size: 0", "max_size 0 is not above 0; using 2097152."},
      {"max_size: -2147483648", "max_size -2147483648 is not above 0; using 2097152."},
      {"max_files: -1", "max_files -1 is not above 0; using 1."},
      {"max_files: 0", "max_files 0 is not above 0; using 1."},
      {"max_files: 200001", "max_files 200001 is more than 200000; using 1."},
      {"max_files: 200000, max_size: 1", ""},
      {"max_files: 1, max_size: 2147483647", ""},
      {"on_console: false", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    write_file(dir.path() / "config.json",
               std::string(R"({ loggers: [ { name: "L", level: "info", )") + c.settings + " } ] }");
    // A new capture each round, so lines from the previous case are not counted again.
    LogCapture log("FBW", "warning");
    { FlatBuffersWrapper context(folders, false); }
    // An empty `warning` starts with the terminating zero, which selects the empty list: no line
    // at all may be logged.
    EXPECT_EQ(log.lines(), *c.warning ? std::vector<std::string>{head + c.warning} : std::vector<std::string>{});
    EXPECT_TRUE(has_file_sink("L"));
  }
}

#ifndef _WIN32
// However many loggers a configuration names, their files never take the
// descriptors the work needs: the loggers beyond what the limit leaves log
// to the console, each with its warning.
TEST_F(LoggingTest, LogFilesLeaveDescriptorsForTheWork) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::string entries;
  // Builds "L0" to "L299", with a comma before every entry but the first.
  for (int i = 0; i < 300; ++i) {
    entries += (i ? ", " : "") + std::string(R"({ name: "L)") + std::to_string(i) + R"(", level: "info" })";
  }
  write_file(dir.path() / "config.json", "{ loggers: [" + entries + "] }");
  LogCapture log("FBW", "warning");
  struct rlimit low = saved;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be restored without
  // privileges. 300 log files cannot fit into 200 descriptors.
  low.rlim_cur = 200;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> opened;
  {
    std::unique_ptr<FlatBuffersWrapper> context;
    // The checks in this block are EXPECT, not ASSERT: a fatal one would return early and leave
    // the lowered limit in force for the tests that follow.
    EXPECT_NO_THROW(context = std::make_unique<FlatBuffersWrapper>(folders, false));
    for (int i = 0; i < 32; ++i) {
      // These files are opened while the loggers still hold theirs, which shows that at least 32
      // descriptors were left over.
      const int fd = ::open((dir.path() / "config.json").c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_GE(fd, 0) << "descriptor " << i << " for the work: " << std::strerror(errno);
      if (fd >= 0) opened.push_back(fd);
    }
    for (const int fd : opened) ::close(fd);
    // Only the first and the last logger are checked. Where the change to the console happens
    // depends on how many descriptors the process already had open.
    EXPECT_TRUE(has_file_sink("L0"));
    EXPECT_FALSE(has_file_sink("L299"));
    EXPECT_EQ(spdlog::get("L299")->sinks().size(), 1u) << "a console sink instead";
    for (int i = 0; i < 300; ++i) spdlog::drop("L" + std::to_string(i));  // closes their files
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  const std::string text = log.text();
  // The "200" in the message is the soft limit set above.
  EXPECT_NE(text.find("Logger \"L299\" cannot open its log file: too few file descriptors are left (200 at most). "
                      "It logs to the console only."),
            std::string::npos)
      << text;
}
#endif

TEST_F(LoggingTest, ConfigurationWithoutLoggerListKeepsTheConsoleLoggers) {
  write_file(dir.path() / "config.json", R"({ speaker_brands: [] })");
  spdlog::drop("FBW");
  init_default_loggers();
  auto before = spdlog::get("FBW");
  { FlatBuffersWrapper context(folders, false); }
  // Pointer equality: even an identical replacement would fail.
  EXPECT_EQ(spdlog::get("FBW"), before);
  EXPECT_FALSE(fs::exists(dir.path() / "logs"));
}

// The console sinks leave the line out, every other sink takes it, and the
// console is held back again only while the call runs.
TEST_F(LoggingTest, LinesForTheLogFilesOnlyPassTheConsoleBy) {
  auto console_text = std::make_shared<std::ostringstream>();
  auto file_text = std::make_shared<std::ostringstream>();
  // The first sink plays the console because it is wrapped in ConsoleSink; the plain stream sink
  // plays the log file.
  const std::vector<spdlog::sink_ptr> sinks{
      std::make_shared<ConsoleSink>(std::make_shared<spdlog::sinks::ostream_sink_mt>(*console_text)),
      std::make_shared<spdlog::sinks::ostream_sink_mt>(*file_text)};
  // `register_logger` throws when the name is already taken.
  spdlog::drop("ONLY FILES");
  auto logger = std::make_shared<Logger>("ONLY FILES", sinks.begin(), sinks.end());
  // Set after the sinks are attached, because the formatter is handed on to them. The fixed "\n"
  // keeps the expected text the same on every platform.
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l %v", spdlog::pattern_time_type::local, "\n"));
  logger->set_level(spdlog::level::warn);
  spdlog::register_logger(logger);

  // The message holds a real line break. The file is expected to show it as a backslash and an
  // "n", so one message stays on one line.
  log_to_files("ONLY FILES", spdlog::level::err, "Refusing \"a\nb\"");
  log_to_files("ONLY FILES", spdlog::level::info, "below the level");
  // An ordinary line after the calls shows that the console takes part again.
  logger->warn("both");
  // The sinks refer to the streams above, so the registry must let go of the logger before those
  // streams go away.
  spdlog::drop("ONLY FILES");
  EXPECT_EQ(console_text->str(), "warning both\n");
  EXPECT_EQ(file_text->str(), "error Refusing \"a\\nb\"\nwarning both\n");
}
