#pragma once
// Process environment and path text helpers.
//
// Folders reach the core context only through environment variables, read at
// each use and never cached. Paths become narrow text (the file system's
// narrow encoding) wherever a variable, a console line or an engine argument
// needs them; a path without a narrow form raises std::system_error.

#include <filesystem>
#include <string>
#include <string_view>

// The value of the variable `name`, or `fallback` when it is not set.
std::string get_env_or_default(const std::string& name, const std::string& fallback);

// Sets `name` to `value` in this process's environment; an empty value
// removes the variable.
void set_env(const std::string& name, const std::string& value);

// The narrow text of `path`. Throws std::system_error when the path has no
// narrow form.
std::string narrow(const std::filesystem::path& path);

// `text` in quoted form: enclosed in double quotes, with a backslash before
// every double quote and every backslash inside, and control characters
// escaped as by `escaped`, so that a name read from a file can never start
// a new console or log line.
//   C:\bank   => "C:\\bank"
//   say "hi"  => "say \"hi\""
//   a<LF>b    => "a\nb"
std::string quoted(const std::string& text);

// `text` with every control character (below 0x20, and DEL) written as an
// escape: \n, \r, \t, or \xHH. Other bytes, UTF-8 included, stay as they
// are. Used wherever a name that came from a file is printed or logged.
//   "x\n2026 forged" => "x\\n2026 forged"     "\x1b[31m" => "\\x1b[31m"
std::string escaped(std::string_view text);
