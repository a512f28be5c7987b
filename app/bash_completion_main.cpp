// Writes the bash completion of the program, made from the mode table, to
// the file its argument names (the build makes it; the Debian package
// installs it). Exit code 1 when the file cannot be written.
//
// The script completes the mode words and --help/--version at the first
// word; after a mode word, the mode's option words for a word that begins
// with "-", folders after an option that takes a folder, files and folders
// after one that takes another path, and nothing after one that takes
// another value, after "--" (remove's names) or after an unknown mode.

#include <fstream>
#include <iostream>
#include <string>

#include "app/mode_text.h"
#include "app/modes.h"

namespace {

constexpr const char* kHead = R"(# bash completion for QEV_PRESET_BUNDLE_WIZARD and qev-preset-bundle-wizard.
# Made at build time from the program's mode table: edit that, not this file.

# Fills COMPREPLY with the paths that begin with $cur, with compgen's
# option $1: -d folders, -f files and folders.
_qev_preset_bundle_wizard_paths() {
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen "$1" -- "$cur")
}

_qev_preset_bundle_wizard() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} options i
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    mapfile -t COMPREPLY < <(compgen -W ')";

constexpr const char* kModeWordsEnd = R"(--help -h --version -V' -- "$cur")
    return 0
  fi
  for ((i = 2; i < COMP_CWORD; i++)); do
    [[ ${COMP_WORDS[i]} == -- ]] && return 0
  done
  case ${COMP_WORDS[1]} in
)";

constexpr const char* kTail = R"(    *) return 0 ;;
  esac
  [[ $cur == -* ]] && mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
  return 0
}

complete -F _qev_preset_bundle_wizard QEV_PRESET_BUNDLE_WIZARD qev-preset-bundle-wizard
)";

// "--config|-c" for the words of `words` that take `value`; empty when none
// does.
std::string words_taking(const std::vector<OptionWord>& words, OptionValue value) {
  std::string pattern;
  for (const OptionWord& option : words) {
    if (option.value == value) {
      pattern += (pattern.empty() ? "" : "|") + option.word;
    }
  }
  return pattern;
}

std::string script() {
  std::string text = kHead;
  for (const ModeEntry& mode : kModes) {
    text += std::string(mode.word) + " ";
  }
  text += kModeWordsEnd;
  for (const ModeEntry& mode : kModes) {
    const std::vector<OptionWord> words = option_words(mode);
    text += "    " + std::string(mode.word) + ")\n      case $prev in\n";
    for (const auto& [value, action] :
         {std::pair{OptionValue::folder, "_qev_preset_bundle_wizard_paths -d; "},
          std::pair{OptionValue::file, "_qev_preset_bundle_wizard_paths -f; "}, std::pair{OptionValue::other, ""}}) {
      const std::string pattern = words_taking(words, value);
      if (!pattern.empty()) {
        text += "        " + pattern + ") " + action + "return 0 ;;\n";
      }
    }
    text += "      esac\n      options='";
    for (const OptionWord& option : words) {
      text += (&option == &words.front() ? "" : " ") + option.word;
    }
    text += "' ;;\n";
  }
  return text + kTail;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::cerr << "usage: " << (argc > 0 ? argv[0] : "qev_bash_completion") << " <output file>" << std::endl;
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << script();
  out.close();
  if (!out) {
    std::cerr << "cannot write " << argv[1] << std::endl;
    return 1;
  }
  return 0;
}
