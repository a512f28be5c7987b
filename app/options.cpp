/*
 * Turns a mode's arguments into a CommandOptions record and fills in paths that are still empty by
 * asking the user. parse_options walks the arguments once and does not report problems itself; it
 * collects unknown words for the caller. The ensure functions come after it: they leave a path
 * that is set alone, and otherwise run a picker or print why the run can't go on.
 */
#include "app/options.h"

#include <cstring>
#include <iostream>

#include "app/platform_ui.h"
#include "core/environment.h"

void parse_options(int argc, const char* const argv[], CommandOptions& options, const OptionRules& rules) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Reached only for an element that no option took as its value: in "-c --" the separator
    // becomes the config path and the options go on.
    if (rules.names_after_separator && arg == "--") {
      options.names.insert(options.names.end(), argv + i + 1, argv + argc);
      return;
    }
    // Set by the options that take a path; the other branches continue or return, so it is never
    // null at the assignment below the chain.
    std::filesystem::path* target = nullptr;
    if (arg == "--config" || arg == "-c") {
      target = &options.config_path;
    } else if (arg == "--output" || arg == "-o") {
      target = &options.output_path;
    } else if (arg == "--input" || arg == "-i") {
      target = &options.input_path;
    } else if (arg == "--timestamp" && rules.timestamp) {
      options.write_timestamp = true;
      continue;
    } else if (rules.sync && (arg == "--update" || arg == "--prune" || arg == "--dry-run")) {
      (arg == "--update" ? options.update : arg == "--prune" ? options.prune : options.dry_run) = true;
      continue;
    } else if (arg == "--key" && rules.key) {
      target = &options.key_path;
    } else if (arg == "--valid-days" && rules.valid_days) {
      // Unlike a path, a missing count is kept as an empty one: the mode
      // refuses it rather than signing an index that never expires.
      options.valid_days = i + 1 < argc ? argv[++i] : "";
      continue;
    } else {
      // Not an option word: a name (remove's presets), or what begins with
      // "-": an unknown option.
      if (arg.empty() || arg[0] != '-') {
        // An empty argument counts as a name; testing for it first also keeps arg[0] meaningful.
        options.names.push_back(arg);
      } else {
        // An option that the rules switch off ends up here without its value: "--key k" then gives
        // the unknown option "--key" and the name "k".
        options.unknown_options.push_back(arg);
      }
      continue;
    }
    // With no element left the target stays untouched, so "-c a.json -c" keeps a.json.
    if (i + 1 < argc) {
      *target = path_of(argv[++i]);
    }
  }
}

bool ensure_path(std::filesystem::path& path, const std::string& title, PathKind kind) {
  if (!path.empty()) {
    return true;
  }
  const auto chosen = kind == PathKind::folder ? pick_folders(title, false) : pick_files(title, "All", "*.*", ".json");
  if (chosen.empty()) {
    std::cerr << "No path selected for '" << title << "'. Exiting." << std::endl;
    return false;
  }
  path = chosen.front();
  return true;
}

bool ensure_bank_folder(std::filesystem::path& bank, const std::string& mode, const std::string& option) {
  // Asked before ensure_path, whose picker may read standard input; this way an unattended run
  // gets a message that names the option to pass.
  if (bank.empty() && !pickers_can_ask()) {
    std::cerr << "No preset bank folder given: " << mode << " needs " << option << ". Exiting." << std::endl;
    return false;
  }
  return ensure_path(bank, "Select Preset Bank Folder", PathKind::folder);
}
