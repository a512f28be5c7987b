#pragma once
// The tool's modes, listed once. The command-line words, the chooser's
// buttons (on every platform, for the modes marked for it), the usage text
// and the workflow that runs are all taken from this table, so a mode added
// or renamed here appears everywhere at once.

#include "app/workflows.h"

// A mode; for a mode of the chooser its value is also its number in the
// console chooser's menu. `none` is "no choice".
enum class ModeId { none = 0, create = 1, convert = 2, download = 3, verify = 4, remove = 5, sign = 6, list = 7 };

struct ModeEntry {
  ModeId id;
  const char* word;         // the command-line word
  const char* label;        // the chooser's button text
  int control_id;           // the button's control id in the Windows window
  const char* description;  // the usage line after the word
  const char* options;      // the usage text's option lines of the mode
  int (*run)(int argc, const char* const argv[]);  // the workflow, argv[0] the mode word
  bool in_chooser;                                 // a button of the chooser, or the command line only
};

// In the order in which the chooser and the usage text list them.
inline constexpr ModeEntry kModes[] = {
    {ModeId::create, "create", "Create Bundles", 101, "Create preset bundles from .json metadata and speaker files.",
     "      --config <path> / -c <path> : Path to config.json file.\n"
     "      --output <path> / -o <path> : Path to output directory.\n"
     "      --input <path>  / -i <path> : Path to input file or folder.\n",
     run_create, true},
    {ModeId::convert, "convert", "Convert .qevspk", 102, "Convert .qevspk bundles from a local folder.",
     "      --input <path>  / -i <path> : Path to folder containing .qevspk bundles.\n"
     "      --output <path> / -o <path> : Path to output directory.\n"
     "      --config <path> / -c <path> : Path to config.json file.\n",
     run_convert, true},
    {ModeId::download, "download", "Download Presets", 103, "Download presets from remote and convert them.",
     "      --output <path> / -o <path> : Path to output directory.\n"
     "      --config <path> / -c <path> : Path to config.json file.\n",
     run_download, true},
    {ModeId::verify, "verify", "Verify Preset Bank", 104, "Check a preset bank before it is published.",
     "      --config <path> / -c <path> : Path to config.json file.\n"
     "      --input <path>  / -i <path> : Path to the preset bank folder.\n"
     "      --key <path>                : Public key (.pem) to check the bank index's signature with.\n",
     run_verify, false},
    {ModeId::remove, "remove", "Remove Presets", 105, "Remove presets and their bundles from a preset bank.",
     "      --config <path> / -c <path> : Path to config.json file.\n"
     "      --output <path> / -o <path> : Path to the preset bank folder.\n"
     "      --input <path>  / -i <path> : The same, when --output is not given.\n"
     "      [--] \"<preset name>\" ...    : Names of the presets to remove (after --, any name).\n",
     run_remove, false},
    {ModeId::sign, "sign", "Sign Preset Bank", 106, "Check a preset bank and sign its index with the keeper's key.",
     "      --config <path> / -c <path> : Path to config.json file.\n"
     "      --input <path>  / -i <path> : Path to the preset bank folder.\n"
     "      --key <path>                : The keeper's Ed25519 private key (.pem).\n"
     "      --valid-days <N>            : The index expires after N days (1 to 3650).\n",
     run_sign, false},
    {ModeId::list, "list", "List Preset Bank", 107, "List the presets of a bank folder, or of the configured server.",
     "      --config <path> / -c <path> : Path to config.json file.\n"
     "      --input <path>  / -i <path> : Path to the preset bank folder (else the configured server's bank).\n",
     run_list, false},
};

// Option lines of a mode that its `options` leave out, so that the usage
// text keeps its original wording; the help text, the manual page and the
// shell completion list them with the mode's own.
struct UnlistedOption {
  ModeId mode;
  const char* line;  // in the form of the `options` lines
};

inline constexpr const char* kTimestampLine =
    "      --timestamp                 : Also write timestamp.txt (the last bundle's version time).\n";

inline constexpr const char* kUpdateLine =
    "      --update                    : Fetch and convert only the presets that changed since the last run.\n";
inline constexpr const char* kPruneLine =
    "      --prune                     : Remove the device files of presets the source no longer holds.\n";
inline constexpr const char* kDryRunLine =
    "      --dry-run                   : With --update or --prune: tell what a run would do, change nothing.\n";

inline constexpr UnlistedOption kUnlistedOptions[] = {
    {ModeId::convert, kTimestampLine},  {ModeId::convert, kUpdateLine},  {ModeId::convert, kPruneLine},
    {ModeId::convert, kDryRunLine},     {ModeId::download, kTimestampLine}, {ModeId::download, kUpdateLine},
    {ModeId::download, kPruneLine},     {ModeId::download, kDryRunLine},
};
