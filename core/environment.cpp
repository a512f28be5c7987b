#include "core/environment.h"

#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <string>

std::string path_text(const std::filesystem::path& path) { return path.u8string(); }

std::filesystem::path path_of(std::string_view text) { return std::filesystem::u8path(text.begin(), text.end()); }

#ifdef _WIN32

// The environment is read and written in UTF-16, the system's own form; the
// narrow functions would go through the ANSI code page.
std::string get_env_or_default(const std::string& name, const std::string& fallback) {
  const wchar_t* value = ::_wgetenv(path_of(name).c_str());
  return value != nullptr ? path_text(std::filesystem::path(value)) : fallback;
}

void set_env(const std::string& name, const std::string& value) {
  ::_wputenv_s(path_of(name).c_str(), path_of(value).c_str());  // an empty value removes the variable
}

#else

std::string get_env_or_default(const std::string& name, const std::string& fallback) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? std::string(value) : fallback;
}

void set_env(const std::string& name, const std::string& value) {
  if (value.empty()) {
    ::unsetenv(name.c_str());
  } else {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

#endif

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

std::string quoted(const std::string& text) {
  std::ostringstream out;
  out << std::quoted(text);
  return escaped(out.str());
}
