/*
 * Cuts a name at its last dot before appending the extension: "a.b.bin" with ".json" gives
 * "a.b.json".
 */
#include "core/device_names.h"

std::string with_extension(const std::string& name, const char* extension) {
  const std::size_t dot = name.rfind('.');
  const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  return stem + extension;
}

std::string device_preset_file_name(const std::string& name) { return with_extension(name, kDevicePresetExtension); }
