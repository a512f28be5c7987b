// The remove mode: settle the configuration file and the preset bank
// folder, make the core context, and take the named presets out of the
// manifest and the bank.

#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "app/bank_folder.h"
#include "app/command_options.h"
#include "app/dispatch.h"
#include "app/options.h"
#include "app/run_summary.h"
#include "app/workflow_start.h"
#include "app/workflows.h"
#include "core/environment.h"
#include "core/file_io.h"
#include "core/flatbuffers_wrapper.h"
#include "core/run_files.h"
#include "presets/manifest.h"

int run_remove(int argc, const char* const argv[]) {
  CommandOptions options;
  parse_options(argc, argv, options);
  if (!ensure_path(options.config_path, "Select config.json file", PathKind::file) ||
      !ensure_path(options.output_path, "Select Preset Bank Folder", PathKind::folder)) {
    return 1;
  }
  if (options.names.empty()) {
    std::cerr << "No preset names given. Exiting." << std::endl;
    return 1;
  }
  const std::filesystem::path bank = existing_preset_bank_folder(options.output_path);
  std::error_code error;
  if (!std::filesystem::is_directory(bank, error)) {
    std::cerr << "Invalid preset bank folder: " << quoted(path_text(bank)) << std::endl;
    wait_for_enter();
    return 1;
  }

  const auto context = open_core_context(options.config_path);
  // After construction: the manifest writer reads it for the bank folder.
  set_env("PRESET_FOLDER_PATH", path_text(bank));
  const std::string bank_folder = path_text(bank);
  remove_abandoned_temporaries(bank);

  ManifestWriter manifest(*context);
  std::vector<std::string> unknown;
  const bool removed = manifest.remove_presets(bank_folder, options.names, unknown);
  for (const std::string& name : unknown) {
    std::cerr << "The manifest does not list the preset " << quoted(name) << "." << std::endl;
  }
  if (!removed) {
    // Logged; when the manifest was not written, no preset was removed.
    std::cerr << "The presets were not removed from " << quoted(bank_folder) << "; see the messages above." << std::endl;
    return kExitInputsLeftUndone;
  }
  std::cout << "Done! Removed " << options.names.size() - unknown.size() << " of " << options.names.size()
            << " presets from: " << quoted(bank_folder) << std::endl;
  return finish_run(unknown.size(), options.names.size(), "presets were not removed");
}
