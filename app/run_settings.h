#pragma once
// RunSettings: what a run takes from the environment and from its command
// line, read in one place when the run starts. The core context and the
// engines are handed plain values from it; no value travels between units
// through the process environment.
//
// The variables, each with the default it has when it is not set:
//   CONFIG_FOLDER_PATH        folder of config.json ("../../QEV_CORE_DEV/config/");
//                             the folder of the configuration file a
//                             workflow chose takes over
//   PRESET_FOLDER_PATH        the preset bank folder
//                             ("../../../qev-shared/preset-bank/"); the bank
//                             folder of create and remove takes over
//   MODEL_DATA_PATH           product model data, only ever created
//   USERPROFILE               base of the sessions folder (empty)
//   QEV_PRESET_PASSPHRASE     the pass phrase of stored preset files, even
//                             when set to an empty text (the build's default)
//   QEV_DOWNLOAD_CONCURRENCY  bundles in flight at once, a whole number from
//                             1 to kMaxDownloadConcurrency (64)
//
// Reading never fails: a QEV_DOWNLOAD_CONCURRENCY that is no such number
// gives the default and is kept, so that warn_about_rejected_settings can
// say so once the configured loggers are set up.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cloud/bank_client.h"
#include "convert/bundle_extraction.h"
#include "core/flatbuffers_wrapper.h"

struct CommandOptions;

// The value of an environment variable by its name, nullopt when it is not
// set. `get_env` (core/environment.h) reads the process's own.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;

struct RunSettings {
  // The core context's folders.
  ContextFolders folders;
  // The pass phrase of the stored preset files, byte for byte.
  std::string pass_phrase = QEV_DEFAULT_PASSPHRASE;
  // Bundles in flight at once while downloading.
  std::size_t download_concurrency = kDefaultDownloadConcurrency;
  // The text of QEV_DOWNLOAD_CONCURRENCY when it was set to something other
  // than a count from 1 to kMaxDownloadConcurrency (and not empty).
  std::optional<std::string> rejected_download_concurrency;
  // --timestamp: write timestamp.txt beside converted presets.
  bool write_timestamp = false;
};

// The settings of a run from `environment` and the settled `options`. The
// configuration folder is the folder of options.config_path (see
// config_folder_of) when one is given, else CONFIG_FOLDER_PATH; the preset
// bank folder is `preset_bank_folder` when it is not empty, else
// PRESET_FOLDER_PATH.
RunSettings read_run_settings(const EnvironmentLookup& environment, const CommandOptions& options,
                              const std::filesystem::path& preset_bank_folder = {});

// Logs on "FBW", as a warning, each setting that was rejected for its
// default:
//   QEV_DOWNLOAD_CONCURRENCY="0" is not a number from 1 to 128; using 64.
void warn_about_rejected_settings(const RunSettings& settings);

// What extraction is told of the run.
ExtractionSettings extraction_settings(const RunSettings& settings);
// What the bank client is told of the run.
BankSettings bank_settings(const RunSettings& settings);
