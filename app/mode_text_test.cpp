// The help text, the manual page and the bash completion against the mode
// table: a mode or option added to the table and missing from one of them
// fails here.

#include "app/mode_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "app/modes.h"
#include "core/test_support.h"

using namespace testing_support;

namespace {

// `text` as the manual page's roff writes it: "--key" => "\-\-key".
std::string roff(const std::string& text) {
  // Only the hyphen is escaped; other characters that roff treats specially pass through as they
  // are.
  std::string escaped;
  for (const char c : text) {
    escaped += c == '-' ? std::string("\\-") : std::string(1, c);
  }
  return escaped;
}

// Whether `text` has `word` (roff) as a word of its own: after a blank and
// before anything that cannot go on a word.
bool has_word(const std::string& text, const std::string& word) {
  // A hit inside a longer word does not end the search, which goes on one character later: "--key"
  // is passed over in " --keys" and still found in a later " --key ".
  for (std::size_t at = text.find(" " + word); at != std::string::npos; at = text.find(" " + word, at + 1)) {
    const std::size_t after = at + 1 + word.size();
    if (after == text.size() || std::string(" \n]\"|").find(text[after]) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The part of `page` from `start` to the next line that begins with one of
// `ends` (or the end of the page); empty when `start` is not there.
std::string part(const std::string& page, const std::string& start, std::initializer_list<const char*> ends) {
  // `start` is looked for anywhere in the page, so callers put a newline in front of it to match
  // whole lines only.
  const std::size_t from = page.find(start);
  if (from == std::string::npos) {
    return {};
  }
  std::size_t to = page.size();
  for (const char* end : ends) {
    // The search begins behind `start`, so that a heading such as "\n.SH MODES\n" does not end its
    // own part. An end that is not found gives npos, the largest value, which std::min drops.
    to = std::min(to, page.find(std::string("\n") + end, from + start.size()));
  }
  return page.substr(from, to - from);
}

// The words bash's completion offers for `words` (the last one is the word
// being completed) in folder `cwd`, after `complete -p` for both names.
std::vector<std::string> completed(const std::vector<std::string>& words, const std::filesystem::path& cwd,
                                   std::string* registered = nullptr) {
  // The "bash" after the script becomes $0 and the completion file $1; shift then leaves the words
  // alone in "$@". The function is called as bash itself would call it, with the command, the word
  // being completed and the word before it, and leaves its offers in COMPREPLY. Exit codes 9 and 8
  // tell a file that did not load from a name that was not registered. The "---" line parts the
  // registrations from the offers.
  std::vector<std::string> argv{"bash",
                                "--norc",
                                "-c",
                                "source \"$1\" || exit 9\n"
                                "complete -p QEV_PRESET_BUNDLE_WIZARD qev-preset-bundle-wizard || exit 8\n"
                                "echo ---\n"
                                "shift\n"
                                "COMP_WORDS=(\"$@\")\n"
                                "COMP_CWORD=$(($# - 1))\n"
                                "COMP_LINE=\"$*\"\n"
                                "COMP_POINT=${#COMP_LINE}\n"
                                "_qev_preset_bundle_wizard \"$1\" \"${COMP_WORDS[COMP_CWORD]}\" \"${@: -2:1}\"\n"
                                "printf '%s\\n' \"${COMPREPLY[@]}\"\n",
                                "bash",
                                QEV_BASH_COMPLETION};
  argv.insert(argv.end(), words.begin(), words.end());
  ToolOptions options;
  options.cwd = cwd;
  const ToolRun run = run_command(argv, options);
  // ASSERT_EQ needs a function that returns void, so a failed run is recorded here and the rest
  // still runs on whatever was printed.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::size_t rule = run.out.find("---\n");
  if (registered != nullptr) {
    *registered = run.out.substr(0, rule);
  }
  std::vector<std::string> offered;
  // The 4 steps over "---\n"; without that line nothing counts as offered.
  std::istringstream lines(rule == std::string::npos ? "" : run.out.substr(rule + 4));
  for (std::string line; std::getline(lines, line);) {
    // For an empty COMPREPLY printf still prints one blank line, which must not count as an offer.
    if (!line.empty()) {
      offered.push_back(line);
    }
  }
  // Sorted, so the comparisons do not depend on the order in which the completion lists its words.
  std::sort(offered.begin(), offered.end());
  return offered;
}

// Sorted the same way as completed() sorts its offers, so that the two can be compared directly.
std::vector<std::string> sorted_words(const ModeEntry& mode) {
  std::vector<std::string> words;
  for (const OptionWord& option : option_words(mode)) {
    words.push_back(option.word);
  }
  std::sort(words.begin(), words.end());
  return words;
}

}  // namespace

// Covers each kind of value, with pairs that differ by mode: -i is a file for create, whose
// description names a file too, but a folder for convert. remove's --input checks the kind taken
// over from the line before it.
TEST(ModeTextTest, OptionWordsAreReadFromTheTableWithWhatTheyTake) {
  const struct {
    const char* mode;
    const char* word;
    OptionValue value;
  } kCases[] = {
      {"create", "--config", OptionValue::file},     {"create", "-c", OptionValue::file},
      {"create", "--output", OptionValue::folder},   {"create", "-o", OptionValue::folder},
      {"create", "-i", OptionValue::file},           {"convert", "-i", OptionValue::folder},
      {"convert", "--timestamp", OptionValue::none}, {"download", "--timestamp", OptionValue::none},
      {"verify", "--key", OptionValue::file},        {"verify", "-i", OptionValue::folder},
      {"remove", "-o", OptionValue::folder},         {"remove", "--input", OptionValue::folder},
      {"sign", "--valid-days", OptionValue::other},  {"list", "-i", OptionValue::folder},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.word);
    const ModeEntry* mode = nullptr;
    for (const ModeEntry& entry : kModes) {
      // Compared as std::string, since comparing two const char* would compare addresses.
      mode = std::string(entry.word) == c.mode ? &entry : mode;
    }
    ASSERT_NE(mode, nullptr);
    const auto words = option_words(*mode);
    const auto found = std::find_if(words.begin(), words.end(), [&](const OptionWord& w) { return w.word == c.word; });
    // Must stop the test here, because `found` is dereferenced on the next line.
    ASSERT_NE(found, words.end());
    EXPECT_EQ(static_cast<int>(found->value), static_cast<int>(c.value));
    EXPECT_EQ(std::count_if(words.begin(), words.end(), [](const OptionWord& w) { return w.word[0] != '-'; }), 0);
  }
  for (const ModeEntry& mode : kModes) {
    const auto words = option_words(mode);
    EXPECT_EQ(std::count_if(words.begin(), words.end(), [](const OptionWord& w) { return w.word == "--"; }), 0)
        << "remove's \"[--]\" is no option word";
  }
}

// Runs the built tool rather than calling help_text(), so the path through the command line is
// checked too. The program name without .exe, zenity and the /usr/share/doc path tie the expected
// texts to a Linux build.
TEST(ModeTextTest, HelpNamesEveryModeAndOptionTheExitCodesAndWhereTheDocumentsAre) {
  const ToolRun run = run_tool({"--help"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out.rfind("Usage: QEV_PRESET_BUNDLE_WIZARD <mode> [options]\n", 0), 0u) << run.out;
  for (const ModeEntry& mode : kModes) {
    SCOPED_TRACE(mode.word);
    // The blank after the word comes from the padding to 12 columns, which every word in the table
    // is shorter than.
    EXPECT_NE(run.out.find(std::string(mode.word) + " "), std::string::npos);
    EXPECT_NE(run.out.find(mode.description), std::string::npos);
    // The whole block of lines must appear unchanged, the unlisted options included.
    EXPECT_NE(run.out.find(option_lines(mode)), std::string::npos);
  }
  for (const char* text :
       {"--timestamp", "Exit codes:\n", "\n  0 : ", "\n  1 : ", "\n  2 : ", "inputs were left undone",
        "man QEV_PRESET_BUNDLE_WIZARD", "/usr/share/doc/qev-preset-bundle-wizard/README.md", "zenity"}) {
    EXPECT_NE(run.out.find(text), std::string::npos) << text;
  }
}

// Each mode has its synopsis line with all its options, and its paragraph
// under MODES; every long option is explained under OPTIONS.
TEST(ModeTextTest, TheManualPageHasEveryModeWithItsOptions) {
  const std::string page = read_file(QEV_MANUAL_PAGE);
  ASSERT_FALSE(page.empty());
  // The part runs from the heading to the next line that begins with ".SH", so a mode named only
  // elsewhere on the page does not count.
  const std::string modes = part(page, "\n.SH MODES\n", {".SH"});
  const std::string options = part(page, "\n.SH OPTIONS\n", {".SH"});
  for (const ModeEntry& mode : kModes) {
    SCOPED_TRACE(mode.word);
    const std::string synopsis =
        part(page, std::string("\n.B QEV_PRESET_BUNDLE_WIZARD\n.B ") + mode.word + "\n", {".br", ".SH"});
    ASSERT_FALSE(synopsis.empty()) << "no synopsis line";
    EXPECT_NE(modes.find(std::string("\n.TP\n.B ") + mode.word + "\n"), std::string::npos) << "not under MODES";
    // One spelling of each option line is enough for the synopsis.
    std::set<int> lines;
    // Holds line numbers, not spellings: "--config" and "-c" share a line, so either one in the
    // synopsis covers both.
    std::set<int> in_synopsis;
    for (const OptionWord& option : option_words(mode)) {
      SCOPED_TRACE(option.word);
      lines.insert(option.line);
      if (has_word(synopsis, roff(option.word))) {
        in_synopsis.insert(option.line);
      }
      // Stricter than the synopsis check: every spelling, short ones too, must be found here.
      EXPECT_TRUE(has_word(options, roff(option.word))) << "not under OPTIONS";
    }
    // in_synopsis can hold nothing that `lines` lacks, so a difference means an option line with
    // no spelling in the synopsis.
    EXPECT_EQ(in_synopsis, lines) << synopsis;
  }
}

// The folder's name has a blank, so a completion that split names at blanks would offer two words.
// The file beside it shows whether an option that takes a folder leaves files out.
TEST(ModeTextTest, TheBashCompletionOffersTheModesOptionsAndPaths) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "bank folder");
  write_file(dir.path() / "config.json", "{}");

  std::string registered;
  const auto first = completed({"QEV_PRESET_BUNDLE_WIZARD", "v"}, dir.path(), &registered);
  EXPECT_EQ(first, std::vector<std::string>{"verify"});
  for (const char* name : {"QEV_PRESET_BUNDLE_WIZARD", "qev-preset-bundle-wizard"}) {
    EXPECT_NE(registered.find(std::string("complete -F _qev_preset_bundle_wizard ") + name + "\n"), std::string::npos)
        << registered;
  }
  // For an empty first word the completion must offer these four options besides every mode.
  std::vector<std::string> every_first{"--help", "--version", "-V", "-h"};
  for (const ModeEntry& mode : kModes) {
    every_first.push_back(mode.word);
    // The expected words come from the table, so a new option that the completion lacks fails here
    // without any change to this test.
    EXPECT_EQ(completed({"qev-preset-bundle-wizard", mode.word, "-"}, dir.path()), sorted_words(mode)) << mode.word;
  }
  std::sort(every_first.begin(), every_first.end());
  EXPECT_EQ(completed({"qev-preset-bundle-wizard", ""}, dir.path()), every_first);

  const std::vector<std::string> nothing;
  // An option that takes a file offers folders too, since the file may lie in one. A value that is
  // no path, a name after "--", a plain name for remove and an unknown mode offer nothing. In the
  // last case the switch --timestamp must not take -o as its value.
  const struct {
    std::vector<std::string> words;
    std::vector<std::string> offered;
  } kCases[] = {
      {{"convert", "-o", ""}, {"bank folder"}},
      {{"convert", "--input", "b"}, {"bank folder"}},
      {{"create", "-c", ""}, {"bank folder", "config.json"}},
      {{"create", "-c", "c"}, {"config.json"}},
      {{"sign", "--valid-days", ""}, nothing},
      {{"remove", "-o", "x", "--", "-"}, nothing},
      {{"remove", "-o", "x", "B"}, nothing},
      {{"nomode", "-"}, nothing},
      {{"convert", "--timestamp", "-o", "bank"}, {"bank folder"}},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> words{"QEV_PRESET_BUNDLE_WIZARD"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    std::string line;
    // Quoted, so that an empty last word still shows in a failure message.
    for (const std::string& word : words) {
      line += "'" + word + "' ";
    }
    EXPECT_EQ(completed(words, dir.path()), c.offered) << line;
  }
}
