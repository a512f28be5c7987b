#include "core/environment.h"

#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <string>

std::string path_text(const std::filesystem::path& path) { return path.u8string(); }

std::filesystem::path path_of(std::string_view text) { return std::filesystem::u8path(text.begin(), text.end()); }

std::string get_env_or_default(const std::string& name, const std::string& fallback) {
  return get_env(name).value_or(fallback);
}

#ifdef _WIN32

// The environment is read and written in UTF-16, the system's own form; the
// narrow functions would go through the ANSI code page.
std::optional<std::string> get_env(const std::string& name) {
  const wchar_t* value = ::_wgetenv(path_of(name).c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return path_text(std::filesystem::path(value));
}

void set_env(const std::string& name, const std::string& value) {
  ::_wputenv_s(path_of(name).c_str(), path_of(value).c_str());  // an empty value removes the variable
}

#else

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

void set_env(const std::string& name, const std::string& value) {
  if (value.empty()) {
    ::unsetenv(name.c_str());
  } else {
    ::setenv(name.c_str(), value.c_str(), 1);
  }
}

#endif

namespace {

// The length in UTF-8 of the character that `text` starts with when
// `escaped` writes it as \uXXXX, with its code point in `code`; 0 for any
// other. Those are the C1 control characters U+0080-U+009F (U+009B and
// U+009D start escape sequences on many terminals, as ESC [ and ESC ] do)
// and the Unicode format characters that change how the text around them
// shows: the bidirectional controls U+202A-U+202E and U+2066-U+2069, the
// zero-width characters U+200B-U+200D and U+FEFF. A name holding one would
// not read as the file's name.
std::size_t escaped_character_length(std::string_view text, unsigned& code) {
  if (text.size() < 2) {
    return 0;
  }
  const auto b0 = static_cast<unsigned char>(text[0]);
  const auto b1 = static_cast<unsigned char>(text[1]);
  if (b0 == 0xC2 && b1 >= 0x80 && b1 <= 0x9F) {
    code = b1;
    return 2;
  }
  if (text.size() < 3) {
    return 0;
  }
  const auto b2 = static_cast<unsigned char>(text[2]);
  const bool invisible = (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x8B && b2 <= 0x8D) || (b2 >= 0xAA && b2 <= 0xAE))) ||
                         (b0 == 0xE2 && b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) ||
                         (b0 == 0xEF && b1 == 0xBB && b2 == 0xBF);
  if (!invisible) {
    return 0;
  }
  code = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
  return 3;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      unsigned code = 0;
      if (const std::size_t length = escaped_character_length(text.substr(i), code)) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) {
          out += kHex[(code >> shift) & 0xF];
        }
        i += length - 1;
      } else {
        out += c;
      }
    } else if (byte >= 0x20 && byte != 0x7F) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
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
