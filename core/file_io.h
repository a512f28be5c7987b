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

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

enum class FileMode { binary, text };

enum class ReadOutcome { read, cannot_open, not_regular, too_large, read_failed };

// Reads the whole regular file at `path` into `bytes`, with as few system
// calls as the platform allows (open, size, read, close). Anything that is
// not a regular file (a folder, a pipe, a device) is refused without being
// read or waited on, and so is a file larger than `max_size`; `size` then
// tells its size. `bytes` is only changed when the outcome is `read`, or
// `read_failed` (the file got shorter while it was read).
ReadOutcome read_regular_file(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes,
                              std::uintmax_t max_size, std::uintmax_t& size);

// The largest JSON file the tool reads (config.json, preset metadata): far
// above any real one, small enough that the text and its parse fit in
// memory.
inline constexpr std::uintmax_t kMaxJsonFileSize = 64u * 1024 * 1024;

// read_regular_file for JSON text, at most kMaxJsonFileSize bytes. `text`
// is only changed when the outcome is `read`.
ReadOutcome read_json_file(const std::filesystem::path& path, std::string& text, std::uintmax_t& size);

// Writes `bytes` to a new temporary file of this run in the folder of
// `path` (a short name: see core/run_files.h) and renames it over `path`.
// While the temporary file exists, an interrupt removes it. False when
// anything fails; `error` then holds the system's reason.
bool write_file_atomically(const std::filesystem::path& path, std::string_view bytes, FileMode mode,
                           std::error_code& error);

// An exclusive lock on the file at `path` (created when missing), held from
// construction until the object goes, across processes: flock on POSIX,
// LockFileEx on Windows. Construction waits while another process holds
// it. The file itself stays; removing it while a process waits on it would
// let a third process lock a new file of the same name.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // False when the file could not be opened or locked; `error` tells why.
  bool locked() const { return locked_; }
  const std::error_code& error() const { return error_; }

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  bool locked_ = false;
  std::error_code error_;
};

// The entries of `folder` in the byte order of their UTF-8 names, so that a
// walk over a folder goes the same way on every platform and file system.
// Listing stops at the first error, which `error` then holds; the entries
// listed before it are returned.
std::vector<std::filesystem::directory_entry> sorted_folder_entries(const std::filesystem::path& folder,
                                                                    std::error_code& error);

// A path beside `path` that does not exist yet: `path` + ".1", ".2", ...
//   bank/manifest.bin => bank/manifest.bin.1 (or .2 when .1 exists)
std::filesystem::path unused_sibling_path(const std::filesystem::path& path);

// Makes a new, empty folder with a unique name under the system's temporary
// folder: <temp>/<prefix>-<random>. Throws filesystem_error when none can
// be made.
std::filesystem::path make_unique_temp_folder(const std::string& prefix);

// True when `name` can stand as one file name inside a folder on every
// platform the tool runs on: not empty, not "." or "..", no "/" or "\\", no
// control character, none of < > : " | ? * (Windows refuses them, and a
// ":" names an alternate data stream there), no trailing dot or blank
// (Windows drops them, so "Reef." would be the file "Reef"), and no device
// name that Windows reserves in every folder (CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM1-9, LPT1-9, also with superscript digits ¹ ² ³), in any
// case, alone or before an extension.
//   "Reef 12 (v2)" => true     "../x" => false     "a/b" => false
//   "nul.txt" => false         "a:b" => false      "Reef." => false
bool is_plain_file_name(std::string_view name);
