/*
 * Gathers one run's choices into a RunSettings whose fields start at their defaults and change
 * only where the command line or a set variable says so. The engines' own settings are then copied
 * out of it, so they need read_run_settings to have run first. A rejected count travels along as
 * text, which lets the warning be logged later than the reading.
 */
#include "app/run_settings.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "app/command_options.h"
#include "app/workflow_start.h"
#include "convert/preset_decryptor.h"
#include "core/environment.h"
#include "core/logging.h"

namespace {

// A count from 1 to kMaxDownloadConcurrency, written as at most three
// digits; nullopt for any other text.
std::optional<std::size_t> download_concurrency_of(const std::string& text) {
  // Three digits at most keep std::stoul from overflowing, and the digit test stops signs and
  // spaces that it would accept: "-4", "8 " and the four characters of "0008" all give nullopt.
  const bool digits_only =
      !text.empty() && text.size() <= 3 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits_only) {
    return std::nullopt;
  }
  const auto value = static_cast<std::size_t>(std::stoul(text));
  // "0" and "129" are digits only and are turned away here.
  if (value < 1 || value > kMaxDownloadConcurrency) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

RunSettings read_run_settings(const EnvironmentLookup& environment, const CommandOptions& options,
                              const std::filesystem::path& preset_bank_folder) {
  RunSettings settings;
  ContextFolders& folders = settings.folders;
  // A given config_path means the variable is not even looked up. Otherwise a variable set to ""
  // still replaces the default, since the test is whether there is a value, not whether it has
  // text.
  if (!options.config_path.empty()) {
    folders.config_folder = path_text(config_folder_of(options.config_path));
  } else if (auto value = environment("CONFIG_FOLDER_PATH")) {
    folders.config_folder = std::move(*value);
  }
  if (!preset_bank_folder.empty()) {
    folders.preset_folder = path_text(preset_bank_folder);
  } else if (auto value = environment("PRESET_FOLDER_PATH")) {
    folders.preset_folder = std::move(*value);
  }
  if (auto value = environment("MODEL_DATA_PATH")) {
    folders.model_data_folder = std::move(*value);
  }
  if (auto value = environment("USERPROFILE")) {
    folders.user_profile = std::move(*value);
  }
  if (auto value = environment(kPassPhraseVariable)) {
    settings.pass_phrase = std::move(*value);
  }
  // Unlike the folders and the pass phrase, an empty text counts as unset here: the default stays
  // and nothing is kept for the warning.
  if (auto value = environment("QEV_DOWNLOAD_CONCURRENCY"); value && !value->empty()) {
    if (const auto count = download_concurrency_of(*value)) {
      settings.download_concurrency = *count;
    } else {
      settings.rejected_download_concurrency = std::move(*value);
    }
  }
  settings.write_timestamp = options.write_timestamp;
  return settings;
}

void warn_about_rejected_settings(const RunSettings& settings) {
  if (settings.rejected_download_concurrency) {
    // quoted writes a line break as \n, so a value such as "8", a break and "forged" stays on one
    // log line.
    named_logger("FBW")->warn("QEV_DOWNLOAD_CONCURRENCY={} is not a number from 1 to {}; using {}.",
                              quoted(*settings.rejected_download_concurrency), kMaxDownloadConcurrency,
                              kDefaultDownloadConcurrency);
  }
}

ExtractionSettings extraction_settings(const RunSettings& settings) {
  ExtractionSettings extraction;
  extraction.write_timestamp = settings.write_timestamp;
  extraction.pass_phrase = settings.pass_phrase;
  return extraction;
}

BankSettings bank_settings(const RunSettings& settings) {
  BankSettings bank;
  bank.config_folder = settings.folders.config_folder;
  bank.preset_folder = settings.folders.preset_folder;
  bank.concurrency = settings.download_concurrency;
  return bank;
}
