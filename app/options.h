#pragma once
// Options of one workflow run, filled from the command line, and the prompt
// that asks for a path the options left open.

#include <filesystem>
#include <string>
#include <vector>

#include "app/command_options.h"

// What a mode's command line holds besides the value options, which every
// mode takes.
struct OptionRules {
  // "--timestamp" is an option of the mode; otherwise it is an unknown word.
  bool timestamp = true;
  // "--" ends the options: every later argument is a name, whatever it
  // looks like. Otherwise "--" is an unknown word.
  bool names_after_separator = false;
  // "--key <path>" is an option of the mode (sign, verify).
  bool key = false;
  // "--valid-days <N>" is an option of the mode (sign).
  bool valid_days = false;
  // "--update", "--prune" and "--dry-run" are options of the mode (convert,
  // download).
  bool sync = false;
};

// Fills `options` from argv[1..argc-1] (argv[0] is the mode word). Exact,
// case-sensitive option words; the element after a value option is its
// value whatever it looks like; a value option at the end is dropped; a
// later occurrence replaces an earlier one; any other argument that does not
// begin with "-" is appended to `names`, and the rest to `unknown_options`,
// which a mode may report or ignore.
//   remove -o bank A -x          => names {A}, unknown_options {-x}
//   remove -o bank -- -x (with names_after_separator) => names {-x}
void parse_options(int argc, const char* const argv[], CommandOptions& options, const OptionRules& rules = {});

enum class PathKind { file, folder };

// True when `path` is set or the picker gave one (the first of several).
// When the user gives none, prints "No path selected for '<title>'.
// Exiting." on the error stream and returns false.
bool ensure_path(std::filesystem::path& path, const std::string& title, PathKind kind);

// The preset bank folder of a mode that works on a bank (verify, remove,
// sign): true when `bank` is set, or when somebody can answer the picker
// (pickers_can_ask) and it gave one (ensure_path, "Select Preset Bank
// Folder"). With nobody to answer, prints "No preset bank folder given:
// <mode> needs <option>. Exiting." on the error stream and returns false.
//   ("verify", "-i <folder>") => "No preset bank folder given: verify needs -i <folder>. Exiting."
bool ensure_bank_folder(std::filesystem::path& bank, const std::string& mode, const std::string& option);
