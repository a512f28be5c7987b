// The command line and the console where text is UTF-8 already.

#include "app/platform_ui.h"

#include <csignal>

#include <unistd.h>

std::vector<std::string> command_line_arguments(int argc, char* argv[]) { return {argv, argv + argc}; }

void use_utf8_console() {}

bool error_stream_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

bool input_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

void keep_running_when_output_closes() { std::signal(SIGPIPE, SIG_IGN); }
