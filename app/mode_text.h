#pragma once
// The texts made from the mode table (app/modes.h): the usage text that an
// unknown word gets, the help text of --help, and each mode's option words,
// from which the shell completion is made and against which the manual
// page is checked. Nothing here fails.

#include <string>
#include <vector>

struct ModeEntry;

// The original usage text: "Usage: QEV_PRESET_BUNDLE_WIZARD.exe <mode>
// [options]", each mode's word padded to 12 columns with its description
// and option lines, and "If options are not provided, file dialogs will be
// shown." The same on every platform.
std::string usage_text();

// The help text for the platform the tool runs on: the program's name, every
// mode with all its options (the unlisted ones too), how open paths are
// asked for, the exit codes, and where the manual page and the README are.
std::string help_text();

// The option lines of `mode`: its `options`, then its unlisted ones.
std::string option_lines(const ModeEntry& mode);

// What follows an option word on the command line.
enum class OptionValue {
  none,    // nothing: a switch (--timestamp)
  file,    // a path, of a file or of a folder
  folder,  // a path of a folder
  other,   // a value that is no path (--valid-days <N>)
};

struct OptionWord {
  std::string word;  // "--config", "-c"
  OptionValue value;
  int line;  // which of the mode's option lines names it, from 0
};

// The option words of `mode`, in the order of option_lines(), each spelling
// apart. A line lists the spellings before " : ", separated by " / ", each
// one word that begins with "-", then "<path>" or another value in angle
// brackets, if any; a line that begins with "[--]" (remove's names) has
// none. A path names a folder when the line's description speaks of a
// folder or directory and not of a file, or when it begins with "The same"
// after such a line.
//   "      --output <path> / -o <path> : Path to output directory."
//       => {"--output", folder}, {"-o", folder}
//   "      --valid-days <N>            : ..." => {"--valid-days", other}
std::vector<OptionWord> option_words(const ModeEntry& mode);
