#include "core/name_folding.h"

#include <cstdlib>
#include <memory>

#include <utf8proc.h>

std::string folded_name(std::string_view name) {
  utf8proc_uint8_t* folded = nullptr;
  // Composition after the case folding, so that a folded letter and its
  // accent come together again.
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(name.data()), static_cast<utf8proc_ssize_t>(name.size()),
                   &folded, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD));
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(folded, &std::free);
  if (length < 0) {
    return std::string(name);
  }
  return std::string(reinterpret_cast<const char*>(folded), static_cast<std::size_t>(length));
}
