#include <string>
#include <vector>

#include "app/dispatch.h"
#include "app/platform_ui.h"
#include "core/run_files.h"

int main(int argc, char* argv[]) {
  // First, before any work: an interrupt is then passed on to the clean-up
  // whichever thread it reaches.
  install_interrupt_cleanup();
  use_utf8_console();
  keep_running_when_output_closes();
  const std::vector<std::string> arguments = command_line_arguments(argc, argv);
  std::vector<const char*> pointers;
  pointers.reserve(arguments.size() + 1);
  for (const std::string& argument : arguments) {
    pointers.push_back(argument.c_str());
  }
  pointers.push_back(nullptr);
  return dispatch(static_cast<int>(arguments.size()), pointers.data());
}
