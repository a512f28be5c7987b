#include "app/dispatch.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "app/platform_ui.h"
#include "app/workflows.h"

namespace {

struct Mode {
  const char* word;
  int chooser_code;
  int (*run)(int argc, const char* const argv[]);
};

constexpr Mode kModes[] = {
    {"create", 1, run_create},
    {"convert", 2, run_convert},
    {"download", 3, run_download},
};

constexpr const char* kUsage =
    "Usage: QEV_PRESET_BUNDLE_WIZARD.exe <mode> [options]\n"
    "Modes:\n"
    "  create      : Create preset bundles from .json metadata and speaker files.\n"
    "    Options:\n"
    "      --config <path> / -c <path> : Path to config.json file.\n"
    "      --output <path> / -o <path> : Path to output directory.\n"
    "      --input <path>  / -i <path> : Path to input file or folder.\n"
    "  convert     : Convert .qevspk bundles from a local folder.\n"
    "    Options:\n"
    "      --input <path>  / -i <path> : Path to folder containing .qevspk bundles.\n"
    "      --output <path> / -o <path> : Path to output directory.\n"
    "      --config <path> / -c <path> : Path to config.json file.\n"
    "  download    : Download presets from remote and convert them.\n"
    "    Options:\n"
    "      --output <path> / -o <path> : Path to output directory.\n"
    "      --config <path> / -c <path> : Path to config.json file.\n"
    "\nIf options are not provided, file dialogs will be shown.\n";

}  // namespace

void wait_for_enter() {
  std::cout << "\nPress Enter to exit." << std::endl;
  std::cin.get();
}

void print_usage() {
  std::cout << kUsage;
  wait_for_enter();
}

int dispatch(int argc, const char* const argv[]) {
  if (argc < 2) {
    const int choice = choose_operation();
    for (const Mode& mode : kModes) {
      if (mode.chooser_code == choice) {
        const char* const chosen[] = {argc > 0 ? argv[0] : "", mode.word, nullptr};
        return dispatch(2, chosen);
      }
    }
    return 0;
  }
  try {
    const std::string word = argv[1];
    for (const Mode& mode : kModes) {
      if (word == mode.word) {
        return mode.run(argc - 1, argv + 1);
      }
    }
    print_usage();
    return 1;
  } catch (const std::exception& error) {
    std::cerr << "An error occurred: " << error.what() << std::endl;
    wait_for_enter();
    return 1;
  }
}
