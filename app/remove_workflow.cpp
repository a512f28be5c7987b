// The remove mode: settle the configuration file and the preset bank
// folder, make the core context, and take the named presets out of the
// manifest and the bank.

#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "app/bank_folder.h"
#include "app/command_options.h"
#include "app/dispatch.h"
#include "app/options.h"
#include "app/run_settings.h"
#include "app/run_summary.h"
#include "app/workflow_start.h"
#include "app/workflows.h"
#include "core/bank_names.h"
#include "core/environment.h"
#include "core/file_io.h"
#include "core/flatbuffers_wrapper.h"
#include "core/run_files.h"
#include "presets/manifest.h"

namespace {

// remove takes no --timestamp, and its preset names may look like options:
// those go after "--".
constexpr OptionRules kRemoveOptions{false, true};

// `names` in their order, each once.
std::vector<std::string> distinct_names(const std::vector<std::string>& names) {
  std::vector<std::string> distinct;
  std::set<std::string> seen;
  for (const std::string& name : names) {
    if (seen.insert(name).second) {
      distinct.push_back(name);
    }
  }
  return distinct;
}

}  // namespace

int run_remove(int argc, const char* const argv[]) {
  CommandOptions options;
  parse_options(argc, argv, options, kRemoveOptions);
  if (!options.unknown_options.empty()) {
    // A preset name that looks like an option, or a mistyped option taken
    // for a name: the user meant something else, so nothing is removed.
    for (const std::string& word : options.unknown_options) {
      std::cerr << "Unknown option " << quoted(word)
                << ": not taken as a preset name (names that begin with \"-\" go after \"--\")." << std::endl;
    }
    std::cerr << "Nothing was removed. Exiting." << std::endl;
    return 1;
  }
  // The bank folder as verify takes it (-i) or as create wrote it (-o,
  // which wins when both are given).
  if (options.output_path.empty()) {
    options.output_path = options.input_path;
  }
  if (!ensure_path(options.config_path, "Select config.json file", PathKind::file) ||
      !ensure_bank_folder(options.output_path, "remove", "-o <folder> (or -i <folder>)")) {
    return 1;
  }
  const std::vector<std::string> names = distinct_names(options.names);
  if (names.empty()) {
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

  const auto context = open_core_context(read_run_settings(get_env, options, bank));
  const std::string bank_folder = path_text(bank);
  remove_abandoned_temporaries(bank);

  ManifestWriter manifest(*context);
  PresetRemoval removal;
  const bool removed = manifest.remove_presets(bank_folder, names, removal);
  for (const std::string& name : removal.not_plain) {
    std::cerr << "The preset name " << quoted(name)
              << " is not a plain file name; its entry and files are left as they are." << std::endl;
  }
  for (const std::string& name : removal.not_listed) {
    std::cerr << "The manifest does not list the preset " << quoted(name) << "." << std::endl;
  }
  for (const std::string& name : removal.unlisted_bundles) {
    std::cout << "The manifest did not list the preset " << quoted(name) << "; its bundle "
              << quoted(name + kBundleExtension) << " was removed." << std::endl;
  }
  if (!removed) {
    // Logged; when the manifest was not written, no preset was removed.
    std::cerr << "The presets were not removed from " << quoted(bank_folder) << "; see the messages above." << std::endl;
    return kExitInputsLeftUndone;
  }
  const std::size_t undone = removal.not_plain.size() + removal.not_listed.size();
  std::cout << "Done! Removed " << names.size() - undone << " of " << names.size()
            << " presets from: " << quoted(bank_folder) << std::endl;
  return finish_run(undone, names.size(), "presets were not removed");
}
