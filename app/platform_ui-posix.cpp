// Console stand-in for the chooser window and the pickers: the prompt goes to
// standard output and the answer is one line of standard input. An empty
// line or end of input is a cancel, so a run without a terminal never waits.

#include "app/platform_ui.h"

#include <iostream>

#include <unistd.h>

namespace {

bool read_answer(std::string& line) {
  if (!std::getline(std::cin, line)) {
    return false;
  }
  if (!line.empty() && line.back() == '\r') {
    line.pop_back();
  }
  return !line.empty();
}

std::vector<std::filesystem::path> ask_for_path(const std::string& title) {
  std::cout << title << std::endl;
  std::string line;
  if (!read_answer(line)) {
    return {};
  }
  return {std::filesystem::path(line)};
}

}  // namespace

int choose_operation() {
  // The menu is for a person at a terminal; answers piped in need no menu.
  if (::isatty(0)) {
    std::cout << "Choose an operation:\n"
            << "  1: Create Bundles\n"
            << "  2: Convert .qevspk\n"
            << "  3: Download Presets" << std::endl;
  }
  std::string line;
  if (!read_answer(line)) {
    return 0;
  }
  if (line == "1" || line == "2" || line == "3") {
    return line[0] - '0';
  }
  return 0;
}

std::vector<std::filesystem::path> pick_files(const std::string& title, const std::string&, const std::string&,
                                              const std::string&) {
  return ask_for_path(title);
}

std::vector<std::filesystem::path> pick_folders(const std::string& title, bool) { return ask_for_path(title); }
