#pragma once
// Options of one workflow run, filled from the command line, and the prompt
// that asks for a path the options left open.

#include <filesystem>
#include <string>
#include <vector>

#include "app/command_options.h"

// Fills `options` from argv[1..argc-1] (argv[0] is the mode word). Exact,
// case-sensitive option words; the element after a value option is its
// value whatever it looks like; a value option at the end is dropped; a
// later occurrence replaces an earlier one; any other argument that does not
// begin with "-" is appended to `names`, and the rest is ignored.
void parse_options(int argc, const char* const argv[], CommandOptions& options);

enum class PathKind { file, folder };

// True when `path` is set or the picker gave one (the first of several).
// When the user gives none, prints "No path selected for '<title>'.
// Exiting." on the error stream and returns false.
bool ensure_path(std::filesystem::path& path, const std::string& title, PathKind kind);
