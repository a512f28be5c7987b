#pragma once
// Process environment and path text helpers.
//
// Folders reach the core context only through environment variables, read at
// each use and never cached. Paths become narrow text (the file system's
// narrow encoding) wherever a variable, a console line or an engine argument
// needs them; a path without a narrow form raises std::system_error.

#include <filesystem>
#include <string>

// The value of the variable `name`, or `fallback` when it is not set.
std::string get_env_or_default(const std::string& name, const std::string& fallback);

// Sets `name` to `value` in this process's environment; an empty value
// removes the variable.
void set_env(const std::string& name, const std::string& value);

// The narrow text of `path`. Throws std::system_error when the path has no
// narrow form.
std::string narrow(const std::filesystem::path& path);

// `text` in quoted form: enclosed in double quotes, with a backslash before
// every double quote and every backslash inside.
//   C:\bank   => "C:\\bank"
//   say "hi"  => "say \"hi\""
std::string quoted(const std::string& text);
