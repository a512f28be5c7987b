#pragma once
// Crash-safe file replacement.
//
// The bytes go to a temporary file in the target's folder, which is closed
// and then renamed over the target. A crash, a kill or a full disk in the
// middle therefore leaves either the old complete file or the new complete
// file, never a truncated one. The file is not forced to the disk (no
// fsync): create rewrites the manifest after every bundle, and a flush per
// file made a bank of a thousand presets take seconds of disk waits instead
// of a fraction of one. Surviving a power cut in the middle is left to the
// file system (ext4 with its default auto_da_alloc and btrfs start writing
// out a file that is renamed over another on their own).
// Failures are answered with false and leave the target untouched; nothing
// is logged here.

#include <filesystem>
#include <string>
#include <string_view>

enum class FileMode { binary, text };

bool write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                           FileMode mode = FileMode::binary);

// A path beside `path` that does not exist yet: `path` + ".1", ".2", ...
//   bank/manifest.bin => bank/manifest.bin.1 (or .2 when .1 exists)
std::filesystem::path unused_sibling_path(const std::filesystem::path& path);

// Makes a new, empty folder with a unique name under the system's temporary
// folder: <temp>/<prefix>-<random>. Throws filesystem_error when none can
// be made.
std::filesystem::path make_unique_temp_folder(const std::string& prefix);

// True when `name` can stand as one file name inside a folder: not empty,
// not "." or "..", no "/" or "\\", no control character.
//   "Reef 12 (v2)" => true     "../x" => false     "a/b" => false
bool is_plain_file_name(std::string_view name);
