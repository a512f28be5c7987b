// The command line and the console where text is UTF-8 already.

#include "app/platform_ui.h"

#include <csignal>

#include <unistd.h>

// The braces select the vector's range constructor, as a char** does not convert to a string; the
// program name at index 0 is kept.
std::vector<std::string> command_line_arguments(int argc, char* argv[]) { return {argv, argv + argc}; }

void use_utf8_console() {}

// isatty gives 0 for a file or pipe and also for a closed descriptor, so those count as no
// terminal.
bool error_stream_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

bool input_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

// By default SIGPIPE ends the process when it writes to a pipe whose reader has gone; once
// ignored, the write fails with EPIPE instead.
void keep_running_when_output_closes() { std::signal(SIGPIPE, SIG_IGN); }

PlatformHelp platform_help() {
  return {"QEV_PRESET_BUNDLE_WIZARD",
          "Without a mode the tool asks which one to run, and the paths that the options leave open are asked for:\n"
          "in zenity dialogs when a display and zenity are there, otherwise one per line of standard input\n"
          "(an empty line or the end of input cancels).\n",
          "Manual page: man QEV_PRESET_BUNDLE_WIZARD (the Debian package also installs the program and the page\n"
          "as qev-preset-bundle-wizard). README: /usr/share/doc/qev-preset-bundle-wizard/README.md\n"};
}
