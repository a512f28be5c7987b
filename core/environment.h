#pragma once
// Process environment and path text helpers.
//
// The environment is read in one place, when a run starts
// (app/run_settings.h); the engines and the core context are handed plain
// values. Text inside the tool is UTF-8 on every
// platform: paths become UTF-8 text (`path_text`) wherever a variable, a
// console line or an engine argument needs them, and text becomes a path
// only through `path_of`. On Windows that is the step between UTF-8 and the
// system's UTF-16 names; the ANSI code page is never involved, so a name
// such as "Köln Ø" or "Łódź" is the same file on Windows as on Linux.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The value of the variable `name` as UTF-8 text, or nullopt when it is not
// set (a variable set to an empty text is the empty text).
std::optional<std::string> get_env(const std::string& name);

// The value of the variable `name` as UTF-8 text, or `fallback` when it is
// not set.
std::string get_env_or_default(const std::string& name, const std::string& fallback);

// Sets `name` to the UTF-8 text `value` in this process's environment; an
// empty value removes the variable.
void set_env(const std::string& name, const std::string& value);

// The UTF-8 text of `path`. On Windows a name that is not valid UTF-16 (a
// lone surrogate) raises std::system_error.
std::string path_text(const std::filesystem::path& path);

// The path named by the UTF-8 text `text`. On Windows text that is not
// valid UTF-8 raises std::system_error.
//   path_of("München-ü/Łódź") / path_of("Köln Ø.rqspkr")
std::filesystem::path path_of(std::string_view text);

// `text` in quoted form: enclosed in double quotes, with a backslash before
// every double quote and every backslash inside, and control characters
// escaped as by `escaped`, so that a name read from a file can never start
// a new console or log line.
//   C:\bank   => "C:\\bank"
//   say "hi"  => "say \"hi\""
//   a<LF>b    => "a\nb"
std::string quoted(const std::string& text);

// `text` with every control character (below 0x20, and DEL) written as an
// escape: \n, \r, \t, or \xHH; every C1 control character (U+0080-U+009F,
// in UTF-8 C2 80 to C2 9F) and every Unicode format character that changes
// how the text around it shows (bidirectional controls U+202A-U+202E and
// U+2066-U+2069, zero-width U+200B-U+200D, U+FEFF) as \uXXXX. Other bytes,
// UTF-8 included, stay as they are. Used wherever a name that came from a
// file or a server is printed or logged.
//   "x\n2026 forged" => "x\\n2026 forged"     "\x1b[31m" => "\\x1b[31m"
//   "Reef <U+202E>gpj.exe" => "Reef \\u202egpj.exe"
//   "<U+009B>31m" => "\\u009b31m"
std::string escaped(std::string_view text);
