// The create workflow: settles the configuration file, the preset bank folder
// and the metadata files, then has every metadata file turned into a bundle
// in the preset bank folder, which also holds the manifest.

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/create_checks.h"
#include "app/dispatch.h"
#include "app/options.h"
#include "app/platform_ui.h"
#include "app/run_settings.h"
#include "app/run_summary.h"
#include "app/workflow_start.h"
#include "app/workflows.h"
#include "core/bank_names.h"
#include "core/environment.h"
#include "core/file_io.h"
#include "core/flatbuffers_wrapper.h"
#include "core/logging.h"
#include "core/run_files.h"
#include "presets/bundle_creation.h"
#include "presets/manifest.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kMetadataExtension = ".json";

// The preset bank folder of the output folder `output_path`
// (preset_bank_folder_of), made here when it is a new subfolder (its
// parent must exist).
//   bank/preset-bank => bank/preset-bank (nothing created)
//   bank             => bank/preset-bank (created)
//   bank/            => bank/preset-bank (created)
//   bank/Preset-Bank => bank/Preset-Bank/preset-bank (created)
fs::path settle_preset_bank_folder(const fs::path& output_path) {
  fs::path bank = preset_bank_folder_of(output_path);
  if (bank == output_path) {
    return bank;
  }
  std::error_code error;
  fs::create_directory(bank, error);
  if (error) {
    throw fs::filesystem_error("create_directory", bank, error);
  }
  return bank;
}

bool is_metadata_path(const fs::path& path) { return path.extension() == fs::path(kMetadataExtension); }

bool is_same_folder(const fs::path& a, const fs::path& b) {
  std::error_code error;
  return fs::equivalent(a, b, error) && !error;
}

// Appends every ".json" entry below `folder`, depth first in the byte order
// of the names (the same on every platform and file system, and so is the
// order of the manifest's entries), without entering linked folders nor the
// run's own preset bank folder `bank` (its manifest's JSON copy is no
// metadata). The entry's type is not looked at. An entry or folder that
// cannot be read is logged and counted in `unreadable`, and the walk goes on
// with the next one.
void collect_from_folder(const fs::path& folder, const fs::path& bank, std::vector<fs::path>& files,
                         std::size_t& unreadable) {
  std::error_code error;
  for (const fs::directory_entry& entry : sorted_folder_entries(folder, error)) {
    const fs::path& path = entry.path();
    if (is_metadata_path(path)) {
      files.push_back(path);
    }
    std::error_code type_error;
    const fs::file_status status = entry.symlink_status(type_error);
    if (type_error) {
      named_logger("GENERAL")->error("Skipping {}: {}", quoted(path_text(path)), type_error.message());
      ++unreadable;
    } else if (fs::is_directory(status) && !is_same_folder(path, bank)) {
      collect_from_folder(path, bank, files, unreadable);
    }
  }
  if (error) {
    named_logger("GENERAL")->error("Skipping the rest of folder {}: {}", quoted(path_text(folder)), error.message());
    ++unreadable;
  }
}

// A folder is walked, unless it is the preset bank folder `bank`; anything
// else (a file, or nothing at all) is taken as it is when it has the
// extension ".json".
void collect_from_input(const fs::path& input, const fs::path& bank, std::vector<fs::path>& files,
                        std::size_t& unreadable) {
  std::error_code error;
  const fs::file_status status = fs::status(input, error);
  if (error && status.type() != fs::file_type::not_found) {
    throw fs::filesystem_error("status", input, error);
  }
  if (fs::is_directory(status)) {
    if (!is_same_folder(input, bank)) {
      collect_from_folder(input, bank, files, unreadable);
    }
  } else if (is_metadata_path(input)) {
    files.push_back(input);
  }
}

// Builds the bundle of one metadata file. A file-system error belongs to
// this one file (a name too long for the file system, a link looping on
// itself): it is logged and the file counts as not bundled.
bool bundle_one(const FlatBuffersWrapper& context, ManifestWriter& manifest, const fs::path& file,
                const std::string& bank_folder, CreateChecks& checks) {
  try {
    const bool bundled = create_preset_bundle(
        context, manifest, file, bank_folder,
        [&checks](const auto& metadata, const auto& bundle, const std::string& source) {
          return checks.check(metadata, bundle, source);
        });
    if (bundled) {
      checks.bundled();
    }
    return bundled;
  } catch (const std::system_error& error) {
    named_logger("GENERAL")->error("Skipping {}: {}", quoted(path_text(file)), error.what());
    return false;
  }
}

}  // namespace

int run_create(int argc, const char* const argv[]) {
  CommandOptions options;
  parse_options(argc, argv, options);
  if (!ensure_path(options.config_path, "Select config.json file", PathKind::file)) {
    return 1;
  }
  if (!ensure_path(options.output_path, "Select Preset Bank Output Folder", PathKind::folder)) {
    return 1;
  }
  const fs::path bank = settle_preset_bank_folder(options.output_path);

  // The output bank folder is the run's preset bank folder; the engines are
  // handed it (bank_folder below), so the bundles, the lock and the
  // manifest always lie in one folder.
  const RunSettings settings = read_run_settings(get_env, options, bank);
  auto context = open_core_context(settings);

  std::size_t unreadable = 0;  // entries of the input folders that could not be read
  if (options.input_path.empty()) {
    std::cout << "Select a folder containing preset bundle metadata (.json) files." << std::endl;
    const auto folders = pick_folders("Select Folder Containing Preset Metadata Files (.json)", true);
    if (folders.empty()) {
      std::cout << "No input files or folders selected. Exiting." << std::endl;
      wait_for_enter();
      return 1;
    }
    for (const auto& folder : folders) {
      collect_from_input(folder, bank, options.input_files, unreadable);
    }
  } else {
    collect_from_input(options.input_path, bank, options.input_files, unreadable);
  }

  if (options.input_files.empty()) {
    std::cout << "No valid .json files found. Exiting." << std::endl;
    wait_for_enter();
    return 1;
  }

  const std::string bank_folder = path_text(bank);
  // What killed runs left: never complete, and never another live run's.
  if (const std::size_t removed = remove_abandoned_temporaries(bank)) {
    named_logger("FBW")->info("Removed {} temporary files left by interrupted runs in {}", removed, bank_folder);
  }
  std::size_t undone = unreadable;
  // One writer for the whole run: its cache of the manifest last written
  // spares reprinting the JSON copy after every bundle.
  ManifestWriter manifest(*context);
  CreateChecks checks(bank, settings.pass_phrase);
  for (const auto& file : options.input_files) {
    std::cout << "Processing file: " << escaped(path_text(file)) << std::endl;
    // A rejected or failed file has been logged; the run goes on.
    if (!bundle_one(*context, manifest, file, bank_folder, checks)) {
      ++undone;
    }
  }
  checks.warn_about_name_clashes();

  std::cout << "Done! Presets and manifest are in: " << quoted(bank_folder) << std::endl;
  return finish_run(undone, options.input_files.size() + unreadable, "metadata files were not bundled");
}
