#pragma once
// Entry and mode dispatch: the mode words, the usage text, the pause prompt
// and the single place where an error escaping a workflow is reported.

// Writes "\nPress Enter to exit." and a newline to standard output, then,
// when standard input is a terminal, reads one character from it (returns
// at once at end of input). Input that is no terminal is never read.
void wait_for_enter();

// Writes the usage text to standard output, then calls wait_for_enter().
void print_usage();

// Runs the workflow that argv[1] names (or the chooser's choice when there
// is no argument) and returns the exit code: the workflow's own result, 1
// after the usage text or a reported error, 0 when nothing was chosen.
// "--version"/"-V" print the program's name and version, "--help"/"-h" the
// help text of app/mode_text.h; both return 0 without the pause.
int dispatch(int argc, const char* const argv[]);
