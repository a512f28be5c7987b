#pragma once
// Names that a preset's channel files get on a KEEL4 device.
//
// Convert stores every channel under its entry of `file_names` with the
// extension replaced; create refuses metadata whose channels would end up
// under one name, so both must derive it the same way, from here.

#include <string>

// Extension of a channel's stored preset file on the device.
inline constexpr const char* kDevicePresetExtension = ".rqspkr";

// `name` with the part from its last dot replaced by `extension`; a dot in
// first place does not start an extension.
//   "A.bin",   ".rqspkr" => "A.rqspkr"
//   "A",       ".rqspkr" => "A.rqspkr"
//   "",        ".rqspkr" => ".rqspkr"
//   ".rqspkr", ".json"   => ".rqspkr.json"
std::string with_extension(const std::string& name, const char* extension);

// The stored file name of the channel whose `file_names` entry is `name`.
//   "Main.L" => "Main.rqspkr"     "Main" => "Main.rqspkr"
std::string device_preset_file_name(const std::string& name);
