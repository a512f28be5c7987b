// The command line and the console on Windows, where the system keeps both
// in UTF-16 and the narrow forms go through code pages.

#include <io.h>
#include <stdlib.h>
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

bool input_is_terminal() { return ::_isatty(::_fileno(stdin)) != 0; }

namespace {

// The console's code pages as the tool found them; 0 when there was no
// console to ask.
UINT g_input_code_page = 0;
UINT g_output_code_page = 0;

void restore_code_pages() {
  if (g_output_code_page != 0) {
    ::SetConsoleOutputCP(g_output_code_page);
  }
  if (g_input_code_page != 0) {
    ::SetConsoleCP(g_input_code_page);
  }
}

// Ctrl-C, Ctrl-Break and a closed console end the process without running
// the handlers of atexit: put the code pages back here, then let the next
// handler (or the system's) end the process.
BOOL WINAPI restore_on_console_event(DWORD) {
  restore_code_pages();
  return FALSE;
}

}  // namespace

// The console belongs to the user's shell, which outlives the tool: its
// code pages are put back on every way out.
void use_utf8_console() {
  g_output_code_page = ::GetConsoleOutputCP();
  g_input_code_page = ::GetConsoleCP();
  ::atexit(restore_code_pages);
  ::SetConsoleCtrlHandler(restore_on_console_event, TRUE);
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
}

void keep_running_when_output_closes() {}

PlatformHelp platform_help() {
  return {"QEV_PRESET_BUNDLE_WIZARD.exe",
          "Without a mode a window asks which one to run, and the paths that the options leave open are asked\n"
          "for in file dialogs.\n",
          "README: README.md in the folder of QEV_PRESET_BUNDLE_WIZARD.exe.\n"};
}
