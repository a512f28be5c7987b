/*
 * Turns what a window, a dialog or the console hands back into mode ids and paths, and builds the
 * filter texts that the dialogs take. The mode lookups all walk chooser_modes(), so a mode kept
 * out of the chooser cannot be reached through them. The splitters move a start index past one
 * separator at a time, and the console readers share read_line(). No function keeps state between
 * calls.
 */
#include "app/dialog_text.h"

#include <algorithm>
#include <string>

namespace {

// One line without its line break and a trailing carriage return (answers
// typed on Windows consoles or piped from Windows files end in "\r\n").
bool read_line(std::istream& in, std::string& line) {
  // A last line without a line break still counts as read; false means that no input was left.
  if (!std::getline(in, line)) {
    return false;
  }
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return true;
}

}  // namespace

std::vector<const ModeEntry*> chooser_modes() {
  std::vector<const ModeEntry*> modes;
  for (const ModeEntry& mode : kModes) {
    if (mode.in_chooser) {
      // Points into kModes itself, so no entry is copied.
      modes.push_back(&mode);
    }
  }
  return modes;
}

ModeId mode_for_control(int control_id) {
  for (const ModeEntry* mode : chooser_modes()) {
    if (mode->control_id == control_id) {
      return mode->id;
    }
  }
  return ModeId::none;
}

ModeId mode_for_label(std::string_view label) {
  for (const ModeEntry* mode : chooser_modes()) {
    if (label == mode->label) {
      return mode->id;
    }
  }
  return ModeId::none;
}

ModeId mode_for_number(long long number) {
  for (const ModeEntry* mode : chooser_modes()) {
    // The id is widened rather than `number` narrowed, so a huge number cannot wrap round to a
    // valid one.
    if (number == static_cast<long long>(mode->id)) {
      return mode->id;
    }
  }
  return ModeId::none;
}

ModeId mode_for_menu_answer(std::string_view answer) {
  for (const ModeEntry* mode : chooser_modes()) {
    // Comparing texts instead of parsing the answer keeps out "02", "+2" and "2 ".
    if (answer == std::to_string(static_cast<int>(mode->id))) {
      return mode->id;
    }
  }
  return ModeId::none;
}

std::vector<std::filesystem::path> split_multi_select(std::wstring_view buffer) {
  // Zero-terminated strings one after the other; an empty string (or the end
  // of the buffer) closes the list.
  std::vector<std::wstring_view> strings;
  std::size_t start = 0;
  while (start < buffer.size()) {
    // find() gives npos when no zero follows, and min() turns that into the buffer's end. In
    // L"C:\\p\0a.json\0\0" the strings end at 4 and 11, and the empty one at 12 stops the loop.
    const std::size_t end = std::min(buffer.find(L'\0', start), buffer.size());
    if (end == start) {
      break;
    }
    strings.push_back(buffer.substr(start, end - start));
    start = end + 1;
  }

  std::vector<std::filesystem::path> paths;
  if (strings.empty()) {
    return paths;
  }
  if (strings.size() == 1) {
    // One file: its full path.
    paths.emplace_back(std::wstring(strings.front()));
    return paths;
  }
  // Several files: the folder first, then the names in the dialog's order.
  const std::filesystem::path folder(std::wstring(strings.front()));
  for (std::size_t i = 1; i < strings.size(); ++i) {
    paths.push_back(folder / std::wstring(strings[i]));
  }
  return paths;
}

std::wstring widen_ascii(std::string_view text) {
  std::wstring wide;
  wide.reserve(text.size());
  for (const char c : text) {
    // Without the step through unsigned char, a byte such as 0xE9 could be negative and widen to
    // 0xFFE9 instead of 0x00E9.
    wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  }
  return wide;
}

std::wstring open_file_filter(std::string_view label, std::string_view pattern) {
  std::wstring filter = widen_ascii(label);
  filter.push_back(L'\0');
  filter += widen_ascii(pattern);
  filter.push_back(L'\0');
  // The first zero ends the pattern, this one the list.
  filter.push_back(L'\0');
  return filter;
}

std::wstring open_file_default_extension(std::string_view extension) {
  if (!extension.empty() && extension.front() == '.') {
    extension.remove_prefix(1);
  }
  return widen_ascii(extension);
}

std::string zenity_file_filter(std::string_view label, std::string_view pattern) {
  std::string filter(label);
  filter += " |";
  std::size_t start = 0;
  // The last pattern sets `end` to the size and `start` one past it, which ends the loop. Empty
  // patterns, as in "*.a;;*.b", are skipped.
  while (start <= pattern.size()) {
    const std::size_t end = std::min(pattern.find(';', start), pattern.size());
    const std::string_view one = pattern.substr(start, end - start);
    if (!one.empty()) {
      filter += ' ';
      filter += one == "*.*" ? std::string_view("*") : one;
    }
    start = end + 1;
  }
  return filter;
}

std::vector<std::filesystem::path> split_dialog_output(std::string_view output) {
  // Only one line break goes, so a path ending in a space or a carriage return is kept whole.
  if (!output.empty() && output.back() == '\n') {
    output.remove_suffix(1);
  }
  std::vector<std::filesystem::path> paths;
  if (output.empty()) {
    return paths;
  }
  std::size_t start = 0;
  while (start <= output.size()) {
    const std::size_t end = std::min(output.find('\n', start), output.size());
    if (end > start) {
      paths.emplace_back(std::string(output.substr(start, end - start)));
    }
    start = end + 1;
  }
  return paths;
}

std::vector<std::filesystem::path> read_path_lines(std::istream& in, bool several) {
  std::vector<std::filesystem::path> paths;
  std::string line;
  // Reading comes first, so `line` is looked at only when it was filled. Without `several`, later
  // lines stay in the stream for the next reader.
  while (read_line(in, line) && !line.empty()) {
    paths.emplace_back(line);
    if (!several) {
      break;
    }
  }
  return paths;
}

ModeId read_menu_answer(std::istream& in) {
  std::string line;
  if (!read_line(in, line)) {
    return ModeId::none;
  }
  return mode_for_menu_answer(line);
}
