#pragma once
// Test-only fixture of the verify and remove tests: a preset bank made by
// the tool's own create mode from metadata files written here, with preset
// files encrypted by the real openssl command.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/test_support.h"

namespace bank_testing {

namespace fs = std::filesystem;

inline constexpr const char* kBankConfig =
    R"({ "speaker_brands": ["Halden Sonic"], "speaker_families": ["Reef"], "speaker_models": ["Reef 12"],)"
    R"( "known_devices": ["KEEL4 Rack"], "loggers": [] })";

class BankWorkflowTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  fs::path config = dir.path() / "config" / "config.json";
  fs::path bank = dir.path() / "preset-bank";

  BankWorkflowTest() {
    testing_support::write_file(config, kBankConfig);
    fs::create_directories(bank);
  }

  // Writes the metadata of preset `name` (brand "Halden Sonic" unless
  // given) with one channel file `file` into `folder`, encrypted with
  // `pass_phrase` under a fixed salt.
  void write_preset(const fs::path& folder, const std::string& name, const std::string& file,
                    const std::string& brand = "Halden Sonic",
                    const std::string& pass_phrase = QEV_DEFAULT_PASSPHRASE) const {
    testing_support::write_file(
        folder / (file + ".json"),
        R"({ "preset_name": ")" + name + R"(", "speaker_brand": ")" + brand +
            R"(", "speaker_family": "Reef", "speaker_model": "Reef 12", "file_names": [")" + file + R"("] })");
    testing_support::write_file(folder / file, testing_support::encrypt_with_openssl_salt(
                                                   "{\"channel\": \"" + file + "\"}", pass_phrase, "0123456789abcdef"));
  }

  // Runs create on `sources` into the bank; `config_file` and `env` change
  // what it packs.
  testing_support::ToolRun create(const fs::path& sources, const std::optional<fs::path>& config_file = std::nullopt,
                                  const std::map<std::string, std::optional<std::string>>& env = {}) const {
    testing_support::ToolOptions options = testing_support::in_folder(dir.path());
    options.env = env;
    return testing_support::run_tool(
        {"create", "-c", config_file.value_or(config).string(), "-o", bank.string(), "-i", sources.string()}, options);
  }

  // A sound bank of the presets "A" and "B", made by create; true when
  // create succeeded.
  bool create_sound_bank() const {
    write_preset(dir.path() / "sound", "A", "a.bin");
    write_preset(dir.path() / "sound", "B", "b.bin");
    return create(dir.path() / "sound").exit_code == 0;
  }

  testing_support::ToolRun tool(const std::string& mode, std::vector<std::string> args) const {
    args.insert(args.begin(), {mode, "-c", config.string()});
    return testing_support::run_tool(args, testing_support::in_folder(dir.path()));
  }
};

}  // namespace bank_testing
