// The command line and the console on Windows, where the system keeps both
// in UTF-16 and the narrow forms go through code pages.

#include <io.h>
#include <stdio.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "app/platform_ui.h"
#include "core/environment.h"

std::vector<std::string> command_line_arguments(int argc, char* argv[]) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) {
    return {argv, argv + argc};
  }
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    arguments.push_back(path_text(std::filesystem::path(wide[i])));
  }
  ::LocalFree(wide);
  return arguments;
}

bool error_stream_is_terminal() { return ::_isatty(::_fileno(stderr)) != 0; }

void use_utf8_console() {
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
}

void keep_running_when_output_closes() {}
