#include "app/dispatch.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "app/mode_text.h"
#include "app/modes.h"
#include "app/platform_ui.h"

namespace {

// The build passes the project's version, the one that also names the
// packages.
constexpr const char* kVersionLine = "QEV_PRESET_BUNDLE_WIZARD " QEV_VERSION "\n";

}  // namespace

void wait_for_enter() {
  std::cout << "\nPress Enter to exit." << std::endl;
  // Only a person at a terminal can press Enter. A pipe that stays open
  // (ssh without a terminal, a parent holding it) would hold the tool
  // forever, and a file or /dev/null has no one behind it.
  if (input_is_terminal()) {
    std::cin.get();
  }
}

void print_usage() {
  std::cout << usage_text();
  wait_for_enter();
}

int dispatch(int argc, const char* const argv[]) {
  if (argc < 2) {
    const ModeId choice = choose_operation();
    for (const ModeEntry& mode : kModes) {
      if (mode.id == choice) {
        const char* const chosen[] = {argc > 0 ? argv[0] : "", mode.word, nullptr};
        return dispatch(2, chosen);
      }
    }
    return 0;
  }
  try {
    const std::string word = argv[1];
    for (const ModeEntry& mode : kModes) {
      if (word == mode.word) {
        return mode.run(argc - 1, argv + 1);
      }
    }
    // Asked for by name, the version and the usage are answers, not a
    // mistake: no pause, exit code 0.
    if (word == "--version" || word == "-V") {
      std::cout << kVersionLine << std::flush;
      return 0;
    }
    if (word == "--help" || word == "-h") {
      std::cout << help_text() << std::flush;
      return 0;
    }
    print_usage();
    return 1;
  } catch (const std::exception& error) {
    std::cerr << "An error occurred: " << error.what() << std::endl;
    wait_for_enter();
    return 1;
  }
}
