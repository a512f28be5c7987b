#pragma once
// CommandOptions: the parsed options of one workflow run. A plain record,
// filled by the option parser and completed by the workflow, which hands
// the engines what they need of it.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct CommandOptions {
  std::filesystem::path config_path;               // --config / -c
  std::filesystem::path output_path;               // --output / -o
  std::filesystem::path input_path;                // --input / -i
  std::vector<std::filesystem::path> input_files;  // filled by the create workflow
  bool write_timestamp = false;                    // --timestamp
  std::filesystem::path key_path;                  // --key (sign, verify)
  std::optional<std::string> valid_days;           // --valid-days (sign), as given (empty without a value)
  bool update = false;                             // --update (convert, download)
  bool prune = false;                              // --prune (convert, download)
  bool dry_run = false;                            // --dry-run (convert, download)
  std::vector<std::string> names;                  // the arguments that are no option, in order (remove's presets)
  std::vector<std::string> unknown_options;        // the words beginning with "-" that are no option, in order
};
