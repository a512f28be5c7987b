/*
 * Checks parse_options against tables of argument lists, and ensure_path for a path that is
 * already set. The helper parse builds an argument vector like the one a mode receives and returns
 * the filled record, which the loops compare field by field. The first table uses the default
 * rules; the second also switches rules to tell names from unknown words.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include "core/test_support.h"

using namespace testing_support;

namespace {

CommandOptions parse(std::vector<const char*> args, const OptionRules& rules = {}) {
  // parse_options starts at index 1, so a mode word has to fill index 0 or the first argument
  // under test would be skipped.
  args.insert(args.begin(), "create");
  CommandOptions options;
  parse_options(static_cast<int>(args.size()), args.data(), options, rules);
  return options;
}

}  // namespace

TEST(ParseOptionsTest, FillsTheRecordAsTheCommandLineSays) {
  struct Case {
    std::vector<const char*> args;
    std::string config, output, input;
    bool timestamp;
  };
  // Option words match by exact case: in the row with "-C" and "--TIMESTAMP" neither is
  // recognised, "x" is not taken as a config path, and the final "--timestamp" alone sets the
  // flag.
  const Case cases[] = {
      {{}, "", "", "", false},
      {{"--config", "a.json", "-o", "out", "-i", "in"}, "a.json", "out", "in", false},
      {{"-c", "x", "--output", "o", "--input", "i", "--timestamp"}, "x", "o", "i", true},
      {{"-c"}, "", "", "", false},                                              // value option at the end: dropped
      {{"--config", "a.json", "--config", "b.json"}, "b.json", "", "", false},  // later one wins
      {{"-c", "a.json", "-c"}, "a.json", "", "", false},                        // dropped, earlier value kept
      {{"--output", "--input"}, "", "--input", "", false},                      // the next element is the value
      {{"-c", "-o"}, "-o", "", "", false},
      {{"--verbose", "-C", "x", "--TIMESTAMP", "--timestamp"}, "", "", "", true},
      {{"--timestamp", "-o", "two words"}, "", "two words", "", true},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const char* arg : c.args) joined += std::string(arg) + ' ';
    // The joined arguments identify the failing row, since the rows have no names.
    SCOPED_TRACE(joined);
    const CommandOptions options = parse(c.args);
    EXPECT_EQ(options.config_path.string(), c.config);
    EXPECT_EQ(options.output_path.string(), c.output);
    EXPECT_EQ(options.input_path.string(), c.input);
    EXPECT_EQ(options.write_timestamp, c.timestamp);
    // parse_options fills input_path and never touches this list.
    EXPECT_TRUE(options.input_files.empty());
  }
}

// Words that are no option: names, or unknown option words that a mode may
// report; remove's rules make "--timestamp" unknown and "--" the start of
// the names.
TEST(ParseOptionsTest, TellsNamesFromUnknownOptionWords) {
  // Filled by position, so it depends on the member order of OptionRules: timestamp off,
  // names_after_separator on, the rest at their default of false.
  const OptionRules remove_rules{false, true};
  struct Case {
    OptionRules rules;
    std::vector<const char*> args;
    std::vector<std::string> names, unknown;
    std::string config;
    bool timestamp;
  };
  // After the separator nothing is an option, so a second "--" and "-c" become names and the
  // config path stays empty. In the row "--timestamp -c -- B --", "-c" takes the first "--" as its
  // value, B is parsed as an ordinary name, and the last "--" ends the options with no names after
  // it.
  const Case cases[] = {
      {{}, {"A", "-x", "--", "-y", "B", ""}, {"A", "B", ""}, {"-x", "--", "-y"}, "", false},
      {{}, {"--timestamp", "-c", "--", "-h"}, {}, {"-h"}, "--", true},
      {remove_rules, {"A", "-x", "--", "-y", "--", "-c", "c"}, {"A", "-y", "--", "-c", "c"}, {"-x"}, "", false},
      {remove_rules, {"--timestamp", "-c", "--", "B", "--"}, {"B"}, {"--timestamp"}, "--", false},
      {remove_rules, {"--"}, {}, {}, "", false},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const char* arg : c.args) joined += std::string(arg) + ' ';
    SCOPED_TRACE(joined);
    const CommandOptions options = parse(c.args, c.rules);
    EXPECT_EQ(options.names, c.names);
    EXPECT_EQ(options.unknown_options, c.unknown);
    EXPECT_EQ(options.config_path.string(), c.config);
    EXPECT_EQ(options.write_timestamp, c.timestamp);
  }
}

// The path need not exist: ensure_path tests only whether it is empty, and returns before a picker
// could wait for somebody.
TEST(EnsurePathTest, GivenPathIsKeptWithoutAsking) {
  std::filesystem::path path("does/not/exist.json");
  EXPECT_TRUE(ensure_path(path, "Select config.json file", PathKind::file));
  EXPECT_EQ(path, "does/not/exist.json");
}
