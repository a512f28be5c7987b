/*
 * Feeds a table of environments, options and bank folders through read_run_settings and compares
 * the result, the logged warning and the settings handed to the engines with what each row
 * expects. The environment is a map behind an EnvironmentLookup, so variables of the test's own
 * process do not decide the outcome. Most rows are written out; those for rejected counts are
 * appended from a list of texts before the one loop runs them all.
 */
#include "app/run_settings.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_options.h"
#include "core/test_support.h"

namespace {

using Environment = std::map<std::string, std::string>;

// A lookup into `environment`, which lists the variables that are set.
EnvironmentLookup lookup_in(const Environment& environment) {
  // The map is captured by copy, so the lookup stays usable after the caller's map is gone.
  return [environment](const std::string& name) -> std::optional<std::string> {
    const auto found = environment.find(name);
    // A missing name gives nullopt while a name mapped to "" gives an empty text; the row "empty
    // values are values" depends on that difference.
    if (found == environment.end()) {
      return std::nullopt;
    }
    return found->second;
  };
}

}  // namespace

// Each variable gives its value when set (an empty pass phrase included),
// its default when not, and gives way to the workflow's own choice: the
// chosen configuration file's folder and create's or remove's bank folder.
TEST(RunSettingsTest, SettingsFromTheEnvironmentTheOptionsAndTheWorkflowsChoice) {
  // The fields up to `timestamp` are what goes in, the rest is what must come out; `timestamp` is
  // both. The rows fill `folders` by position: configuration, preset, model data, user profile.
  struct Row {
    const char* name;
    Environment environment;
    const char* config_file;  // -c, as the workflow settled it; empty: none
    const char* bank_folder;  // the workflow's own bank folder; empty: none
    bool timestamp;
    ContextFolders folders;
    std::string pass_phrase;
    std::size_t concurrency;
    std::optional<std::string> warning;  // the line warn_about_rejected_settings logs
  };
  // A QEV_DOWNLOAD_CONCURRENCY that is no count from 1 to 128, with how the
  // warning quotes it.
  const std::pair<const char*, const char*> rejected_counts[] = {
      {"0", "\"0\""}, {"129", "\"129\""}, {"0008", "\"0008\""},
      {"-4", "\"-4\""}, {"8 ", "\"8 \""}, {"8\nforged", "\"8\\nforged\""},
  };
  // Rows that expect this untouched value check that no folder was changed.
  const ContextFolders defaults;
  const std::string kDefaultPhrase = QEV_DEFAULT_PASSPHRASE;
  // The folder expected for a configuration file is its parent: "chosen/config.json" gives
  // "chosen", while "other.json" has no parent and gives "." rather than an empty text. The bytes
  // \xc3\xb6 are one UTF-8 letter and must come through unchanged; the "l" after them is no
  // hexadecimal digit, so it ends the escape.
  std::vector<Row> rows = {
      {"nothing set", {}, "", "", false, defaults, kDefaultPhrase, kDefaultDownloadConcurrency, std::nullopt},
      {"every variable set",
       {{"CONFIG_FOLDER_PATH", "cfg"},
        {"PRESET_FOLDER_PATH", "bank"},
        {"MODEL_DATA_PATH", "models"},
        {"USERPROFILE", "/home/k\xc3\xb6ln"},
        {"QEV_PRESET_PASSPHRASE", "Another Phrase"},
        {"QEV_DOWNLOAD_CONCURRENCY", "8"}},
       "",
       "",
       true,
       {"cfg", "bank", "models", "/home/k\xc3\xb6ln"},
       "Another Phrase",
       8,
       std::nullopt},
      {"empty values are values",
       {{"CONFIG_FOLDER_PATH", ""}, {"PRESET_FOLDER_PATH", ""}, {"QEV_PRESET_PASSPHRASE", ""}},
       "",
       "",
       false,
       {"", "", kDefaultModelDataFolder, ""},
       "",
       kDefaultDownloadConcurrency,
       std::nullopt},
      {"the chosen configuration file's folder wins",
       {{"CONFIG_FOLDER_PATH", "cfg"}, {"PRESET_FOLDER_PATH", "bank"}},
       "chosen/config.json",
       "",
       false,
       {"chosen", "bank", kDefaultModelDataFolder, ""},
       kDefaultPhrase,
       kDefaultDownloadConcurrency,
       std::nullopt},
      {"a bare configuration file name is in the working folder",
       {{"CONFIG_FOLDER_PATH", "cfg"}},
       "other.json",
       "",
       false,
       {".", kDefaultPresetFolder, kDefaultModelDataFolder, ""},
       kDefaultPhrase,
       kDefaultDownloadConcurrency,
       std::nullopt},
      {"the workflow's bank folder wins",
       {{"PRESET_FOLDER_PATH", "bank"}},
       "c/config.json",
       "out/preset-bank",
       false,
       {"c", "out/preset-bank", kDefaultModelDataFolder, ""},
       kDefaultPhrase,
       kDefaultDownloadConcurrency,
       std::nullopt},
      {"concurrency at its limits",
       {{"QEV_DOWNLOAD_CONCURRENCY", "128"}}, "", "", false, defaults, kDefaultPhrase, 128, std::nullopt},
      {"concurrency of one", {{"QEV_DOWNLOAD_CONCURRENCY", "1"}}, "", "", false, defaults, kDefaultPhrase, 1,
       std::nullopt},
      {"empty concurrency is unset", {{"QEV_DOWNLOAD_CONCURRENCY", ""}}, "", "", false, defaults, kDefaultPhrase,
       kDefaultDownloadConcurrency, std::nullopt},
  };
  // Each rejected text is the row's name as well as its value. The expected line starts with the
  // level, then the message: "129" gives the default count and a line with
  // QEV_DOWNLOAD_CONCURRENCY="129". The limits 128 and 64 are spelled out in it, so changing
  // either constant makes these rows fail.
  for (const auto& [text, shown] : rejected_counts) {
    rows.push_back({text, {{"QEV_DOWNLOAD_CONCURRENCY", text}}, "", "", false, defaults, kDefaultPhrase,
                    kDefaultDownloadConcurrency,
                    "warning QEV_DOWNLOAD_CONCURRENCY=" + std::string(shown) +
                        " is not a number from 1 to 128; using 64."});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CommandOptions options;
    options.config_path = row.config_file;
    options.write_timestamp = row.timestamp;
    // An empty bank_folder becomes an empty path, which read_run_settings takes as no choice by
    // the workflow, so PRESET_FOLDER_PATH or the default applies.
    const RunSettings settings = read_run_settings(lookup_in(row.environment), options, row.bank_folder);
    EXPECT_EQ(settings.folders.config_folder, row.folders.config_folder);
    EXPECT_EQ(settings.folders.preset_folder, row.folders.preset_folder);
    EXPECT_EQ(settings.folders.model_data_folder, row.folders.model_data_folder);
    EXPECT_EQ(settings.folders.user_profile, row.folders.user_profile);
    EXPECT_EQ(settings.pass_phrase, row.pass_phrase);
    EXPECT_EQ(settings.download_concurrency, row.concurrency);
    EXPECT_EQ(settings.write_timestamp, row.timestamp);
    // The capture has to exist before the warning is logged, and a new one for each row keeps the
    // rows' lines apart.
    testing_support::LogCapture log("FBW");
    warn_about_rejected_settings(settings);
    // Comparing the whole list also catches a second line, or a warning in a row that expects
    // none.
    EXPECT_EQ(log.lines(), row.warning ? std::vector<std::string>{*row.warning} : std::vector<std::string>{});

    // What the engines are handed is what the settings hold.
    const ExtractionSettings extraction = extraction_settings(settings);
    EXPECT_EQ(extraction.pass_phrase, row.pass_phrase);
    EXPECT_EQ(extraction.write_timestamp, row.timestamp);
    const BankSettings bank = bank_settings(settings);
    EXPECT_EQ(bank.config_folder, row.folders.config_folder);
    EXPECT_EQ(bank.preset_folder, row.folders.preset_folder);
    // For the rejected counts this shows that the bank client gets the default, not the refused
    // number.
    EXPECT_EQ(bank.concurrency, row.concurrency);
  }
}
