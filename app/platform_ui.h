#pragma once
// The platform's user interface: the command line and the console, the
// operation chooser and the file and folder pickers. Each platform has its
// own source files (platform_console-win32.cpp and platform_ui-win32.cpp,
// their -posix twins), and the texts and answer handling they share are in
// dialog_text.h; callers never see which one runs. Every call blocks
// until the user answers; a cancel, a closed dialog or end of input is "no
// choice" (0 or an empty list).

#include <filesystem>
#include <string>
#include <vector>

#include "app/modes.h"

// The program's arguments as UTF-8 text, argv[0] first. On Windows they are
// read in UTF-16 from the system, since `argv` holds them in the ANSI code
// page, where a name like "Łódź" has no spelling; elsewhere `argv` as it is.
std::vector<std::string> command_line_arguments(int argc, char* argv[]);

// Whether the error stream is a terminal (a console window on Windows).
bool error_stream_is_terminal();

// Whether standard input is a terminal (a console window on Windows), where
// somebody can answer a prompt.
bool input_is_terminal();

// What the help text says that differs by platform.
struct PlatformHelp {
  const char* program;    // the program's name as it is typed
  const char* asking;     // how the mode and the open paths are asked for
  const char* documents;  // where the manual page and the README are
};

// This platform's part of the help text; each text ends with a newline.
PlatformHelp platform_help();

// Makes the console show the tool's UTF-8 output and take UTF-8 input (on
// Windows it uses the OEM code page otherwise) until the tool ends, when the
// console's own code pages are put back; nothing elsewhere.
void use_utf8_console();

// Makes a write to a closed standard output or error stream (a pipe whose
// reader has gone, as in `convert ... | head -1`) fail like any other
// write instead of ending the process, so that the run finishes its files
// and exits as its work went. On POSIX, SIGPIPE is ignored; on Windows such
// a write fails already.
void keep_running_when_output_closes();

// The mode the user chose; ModeId::none when none was chosen.
ModeId choose_operation();

// Existing files chosen by the user (several at once where the system's
// picker allows it, in the picker's order); empty when cancelled.
std::vector<std::filesystem::path> pick_files(const std::string& title, const std::string& filter_label,
                                              const std::string& filter_pattern, const std::string& default_extension);

// Whether somebody can answer a picker: on Windows always (the system's
// dialogs); elsewhere when zenity dialogs can be shown or standard input is
// a terminal.
bool pickers_can_ask();

// Folders chosen by the user (at most one unless `allow_multiple`); empty
// when cancelled.
std::vector<std::filesystem::path> pick_folders(const std::string& title, bool allow_multiple);
