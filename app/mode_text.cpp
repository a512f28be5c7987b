/*
 * Builds the usage and help texts from the mode table and reads the option words back out of the
 * same option lines. Both texts go through mode_list, which walks the table once and gets each
 * mode's lines from the function handed to it: the usage text passes the table's own lines, the
 * help text passes those with the unlisted ones added. option_words parses what option_lines
 * returns, so the layout and wording of the table's lines decide its result.
 */
#include "app/mode_text.h"

#include <algorithm>
#include <string_view>

#include "app/modes.h"
#include "app/platform_ui.h"

namespace {

constexpr const char* kUsageHead = "Usage: QEV_PRESET_BUNDLE_WIZARD.exe <mode> [options]\nModes:\n";
constexpr const char* kUsageTail = "\nIf options are not provided, file dialogs will be shown.\n";

constexpr const char* kExitCodes =
    "Exit codes:\n"
    "  0 : Everything asked for was done.\n"
    "  1 : The usage text was shown, a prompt was cancelled, or the run stopped (the reason is on standard error).\n"
    "  2 : The run finished, but some inputs were left undone; a summary line on standard error says how many.\n";

// Each mode: its word padded to 12 columns, its description, and `lines`
// of it.
std::string mode_list(std::string (*lines)(const ModeEntry&)) {
  std::string text;
  for (const ModeEntry& mode : kModes) {
    std::string word = mode.word;
    // resize would cut a word longer than 12 characters, so the width is never less than the word:
    // "sign" gets 8 blanks, a word of 14 none.
    word.resize(std::max<std::size_t>(word.size(), 12), ' ');
    text += "  " + word + ": " + mode.description + "\n    Options:\n" + lines(mode);
  }
  return text;
}

std::string usage_lines(const ModeEntry& mode) { return mode.options; }

// "  a b  " => "a b"
std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) {
    return {};
  }
  // For "  a b  " the first non-blank is at 2 and the last at 4, so 3 characters are taken.
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

}  // namespace

std::string usage_text() { return kUsageHead + mode_list(usage_lines) + kUsageTail; }

std::string help_text() {
  const PlatformHelp platform = platform_help();
  const std::string program = platform.program;
  return "Usage: " + program + " <mode> [options]\n       " + program + " --help | -h | --version | -V\nModes:\n" +
         mode_list(option_lines) + "\n" + platform.asking + "\n" + kExitCodes + "\n" + platform.documents;
}

std::string option_lines(const ModeEntry& mode) {
  std::string lines = mode.options;
  for (const UnlistedOption& unlisted : kUnlistedOptions) {
    if (unlisted.mode == mode.id) {
      lines += unlisted.line;
    }
  }
  return lines;
}

std::vector<OptionWord> option_words(const ModeEntry& mode) {
  std::vector<OptionWord> words;
  const std::string lines = option_lines(mode);
  OptionValue previous_path = OptionValue::file;
  for (std::size_t start = 0, line_number = 0; start < lines.size(); ++line_number) {
    // Without a final newline find gives npos; the smaller of the two is then the end of the text,
    // and start = end + 1 ends the loop.
    const std::size_t end = std::min(lines.find('\n', start), lines.size());
    const std::string_view line(lines.data() + start, end - start);
    start = end + 1;
    const std::size_t colon = line.find(" : ");
    const std::string_view spellings = trimmed(line.substr(0, colon));
    const std::string_view description = colon == std::string_view::npos ? "" : line.substr(colon + 3);
    // A description that names both counts as a file: create's "Path to input file or folder."
    // gives file, "Path to output directory." gives folder.
    const bool about_folder = (description.find("folder") != std::string_view::npos ||
                               description.find("directory") != std::string_view::npos) &&
                              description.find("file") == std::string_view::npos;
    // rfind from position 0 matches only at the start. remove's --input, "The same, when --output
    // is not given.", thus takes folder from the --output line before it.
    const OptionValue path = description.rfind("The same", 0) == 0 ? previous_path
                             : about_folder                        ? OptionValue::folder
                                                                   : OptionValue::file;
    for (std::size_t from = 0; from < spellings.size();) {
      const std::size_t slash = std::min(spellings.find(" / ", from), spellings.size());
      const std::string_view spelling = trimmed(spellings.substr(from, slash - from));
      from = slash + 3;
      const std::string_view word = spelling.substr(0, spelling.find(' '));
      // Skips remove's names, whose line begins with "[--]".
      if (word.empty() || word[0] != '-' || word == "--") {
        continue;
      }
      const std::string_view value = trimmed(spelling.substr(word.size()));
      words.push_back({std::string(word),
                       value.empty()       ? OptionValue::none
                       : value == "<path>" ? path
                                           : OptionValue::other,
                       static_cast<int>(line_number)});
      // `path` is only ever file or folder, so a switch or another value leaves the remembered
      // kind alone.
      if (words.back().value == path) {
        previous_path = path;
      }
    }
  }
  return words;
}
