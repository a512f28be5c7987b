/*
 * Checks the text functions behind the dialogs and console prompts without opening a window. Most
 * tests run a table of rows through one function, and SCOPED_TRACE names the row that failed. Two
 * helpers shape the data: dialog_buffer() pads a selection with zeros to the full buffer size, and
 * as_strings() turns path lists into strings. The console tests read from a string stream, so they
 * can also check how much input a prompt leaves for the next one.
 */
#include "app/dialog_text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A dialog buffer as the open-file dialog leaves it: the given text
// (zero-terminated strings written with embedded "\0") followed by zeros up
// to the buffer's full size.
std::vector<wchar_t> dialog_buffer(std::wstring_view text) {
  // The text must fit into kOpenFileBufferChars, because std::copy does not check the target's
  // size. The zeros after it supply the empty string that closes the selection.
  std::vector<wchar_t> buffer(kOpenFileBufferChars, L'\0');
  std::copy(text.begin(), text.end(), buffer.begin());
  return buffer;
}

// Strings compare character by character, while fs::path compares element by element and would
// treat "/a//b" and "/a/b" as equal.
std::vector<std::string> as_strings(const std::vector<fs::path>& paths) {
  std::vector<std::string> strings;
  for (const fs::path& path : paths) {
    strings.push_back(path.string());
  }
  return strings;
}

}  // namespace

TEST(MultiSelectBufferTest, SplitsTheDialogSelection) {
  using namespace std::string_view_literals;
  // With several files the first string is the folder and the rest are bare names, so each
  // expected path is folder / name. A single string is already the whole path.
  const fs::path folder(L"C:\\Presets\\Reef");
  struct Row {
    const char* name;
    std::wstring_view text;
    std::vector<fs::path> expected;
  };
  // The sv suffix keeps the embedded zeros; a plain literal would end at the first one. A file
  // name starting with a digit from 0 to 7 cannot directly follow "\0", since the digit would
  // become part of the octal escape.
  const Row rows[] = {
      {"one file", L"C:\\Presets\\config.json\0"sv, {fs::path(L"C:\\Presets\\config.json")}},
      {"a folder and three names",
       L"C:\\Presets\\Reef\0Reef 12 Main.json\0Reef 8.json\0blank.json\0"sv,
       {folder / L"Reef 12 Main.json", folder / L"Reef 8.json", folder / L"blank.json"}},
      {"empty", L""sv, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The view covers the whole buffer, padding included, so the split has to find the end of the
    // selection itself.
    const std::vector<wchar_t> buffer = dialog_buffer(row.text);
    EXPECT_EQ(split_multi_select(std::wstring_view(buffer.data(), buffer.size())), row.expected);
  }
}

TEST(MultiSelectBufferTest, StopsAtTheEndOfABufferWithoutItsClosingEmptyString) {
  // The parentheses matter: with braces this would be a string of two characters, the code 8 and
  // an x.
  const std::wstring full(8, L'x');  // filled to the last character, no terminator
  EXPECT_EQ(split_multi_select(full), std::vector<fs::path>{fs::path(full)});
  using namespace std::string_view_literals;
  // The view is 8 characters long and its last name, "b", runs up to the end without a zero. That
  // name still has to be returned.
  EXPECT_EQ(split_multi_select(L"C:\\p\0a\0b"sv),
            (std::vector<fs::path>{fs::path(L"C:\\p") / L"a", fs::path(L"C:\\p") / L"b"}));
}

// The control ids, labels and menu numbers are what the chooser shows and
// what scripts and the Windows window send back: fixed values, not whatever
// the table holds.
TEST(ChooserAnswerTest, ControlIdsLabelsAndMenuAnswersGiveTheMode) {
  // One expected mode serves three lookups, so a row's id, label and menu answer must all belong
  // to the same mode or all to none.
  struct Row {
    int control_id;
    const char* label;
    const char* menu_answer;
    ModeId code;
  };
  // The rows that give none are near misses: other letter case, a blank before or after, or a
  // label and a menu number swapped. They hold the lookups to exact matches.
  const Row rows[] = {
      {101, "Create Bundles", "1", ModeId::create},     {102, "Convert .qevspk", "2", ModeId::convert},
      {103, "Download Presets", "3", ModeId::download}, {100, "convert .qevspk", "0", ModeId::none},
      {104, "Convert .qevspk ", " 2", ModeId::none},    {0, "", "", ModeId::none},
      {105, "Remove Presets", "5", ModeId::none},  // the command line's modes are no buttons
      {2, "2", "Convert .qevspk", ModeId::none},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(mode_for_control(row.control_id), row.code);
    EXPECT_EQ(mode_for_label(row.label), row.code);
    EXPECT_EQ(mode_for_menu_answer(row.menu_answer), row.code);
  }
}

TEST(DialogTextTest, WindowsDialogTexts) {
  using namespace std::string_view_literals;
  EXPECT_EQ(widen_ascii("Select output folder"), L"Select output folder");
  EXPECT_EQ(widen_ascii(""), L"");
  // The filter is a pair of zero-terminated strings closed by one more zero: 3 + 1 + 3 + 1 + 1 = 9
  // characters. Without sv only "All" would be compared.
  EXPECT_EQ(open_file_filter("All", "*.*"), L"All\0*.*\0\0"sv);
  // Windows expects the default extension without its dot, so a leading dot is dropped and "json"
  // passes unchanged.
  EXPECT_EQ(open_file_default_extension(".json"), L"json");
  EXPECT_EQ(open_file_default_extension("json"), L"json");
  EXPECT_EQ(open_file_default_extension(""), L"");
}

TEST(DialogTextTest, ZenityFilterAndOutput) {
  // As a glob, "*.*" would miss names without a dot, so it becomes "*". The semicolons between
  // Windows patterns become blanks.
  EXPECT_EQ(zenity_file_filter("All", "*.*"), "All | *");
  EXPECT_EQ(zenity_file_filter("Presets", "*.json;*.rqspkr"), "Presets | *.json *.rqspkr");

  struct Row {
    const char* output;
    std::vector<std::string> paths;
  };
  // Only a line break separates paths. A "|" is legal in a Linux file name and must not split one,
  // and a lone line break yields no path.
  const Row rows[] = {
      {"/home/ana/Preset Bank/config.json\n", {"/home/ana/Preset Bank/config.json"}},
      {"/a|b\n/c \n", {"/a|b", "/c "}},  // kept as they stand, trailing blank too
      {"/no/line/break", {"/no/line/break"}},
      {"\n", {}},
      {"", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.output);
    EXPECT_EQ(as_strings(split_dialog_output(row.output)), row.paths);
  }
}

TEST(ConsoleAnswerTest, PathLinesEndAtAnEmptyLineOrTheEndOfInput) {
  struct Row {
    const char* input;
    bool several;
    std::vector<std::string> paths;
    std::string left;  // what the next prompt gets to read
  };
  // When several is false exactly one line is taken and the next stays unread. Otherwise "/a\n/b
  // c\n\n/after\n" gives two paths, the empty line is consumed as the end mark, and "/after\n" is
  // left. A carriage return before the line break is dropped.
  const Row rows[] = {
      {"/cfg/config.json\n/bundles\n", false, {"/cfg/config.json"}, "/bundles\n"},
      {"C:\\cfg\\config.json\r\n", false, {"C:\\cfg\\config.json"}, ""},
      {"/a\n/b c\n\n/after\n", true, {"/a", "/b c"}, "/after\n"},
      {"/a\n/b", true, {"/a", "/b"}, ""},
      {"\n/ignored\n", true, {}, "/ignored\n"},
      {"", false, {}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    std::istringstream in(row.input);
    EXPECT_EQ(as_strings(read_path_lines(in, row.several)), row.paths);
    // istreambuf_iterator reads the raw stream buffer, so it keeps blanks and line breaks and
    // works even after the stream has reached its end.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), row.left);
  }
}

TEST(ConsoleAnswerTest, MenuAnswerIsOneLine) {
  struct Row {
    const char* input;
    ModeId code;
  };
  // An empty first line is an answer in itself, so "\n2\n" gives none instead of moving on to the
  // 2. The last line counts without a line break too.
  const Row rows[] = {{"2\n", ModeId::convert}, {"3\r\n", ModeId::download}, {"1", ModeId::create},
                      {"\n2\n", ModeId::none},  {"7\n", ModeId::none},       {"", ModeId::none}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    std::istringstream in(row.input);
    EXPECT_EQ(read_menu_answer(in), row.code);
  }
}
