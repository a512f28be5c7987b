#pragma once
// Reading whole files, and crash-safe file replacement.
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
// Failures are answered with a Result (core/result.h) whose reason names
// the kind of failure and the system's error, and leave the target
// untouched; nothing is logged here, except by load_binary_file (on "FBW").

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/result.h"

enum class FileMode { binary, text };

// Why a file was not read.
struct ReadFailure {
  enum class Kind { cannot_open, not_regular, too_large, read_failed };
  Kind kind = Kind::read_failed;
  // The file's size, for too_large.
  std::uintmax_t size = 0;
  // The system's reason when it gave one (cannot_open, read_failed); a
  // file that got shorter while it was read has none.
  std::error_code error;
};

// The bytes of the whole regular file at `path`, read with as few system
// calls as the platform allows (open, size, read, close). Anything that is
// not a regular file (a folder, a pipe, a device) is refused without being
// read or waited on (not_regular), and so is a file larger than `max_size`
// (too_large, with its size).
Result<std::vector<std::uint8_t>, ReadFailure> read_regular_file(const std::filesystem::path& path,
                                                                 std::uintmax_t max_size);

// The largest file load_binary_file reads: the largest buffer FlatBuffers
// can address (2 GiB - 1), so nothing larger could verify or be packed.
inline constexpr std::uintmax_t kMaxBinaryFileSize = 0x7FFFFFFF;

// Reads the whole file at the UTF-8 path `path` into `bytes`, for bundles,
// manifests and preset files. Logs "file not found" when it cannot be
// opened, refuses anything but a regular file and files larger than
// kMaxBinaryFileSize (logged too), and returns false; `bytes` is untouched
// then. The log lines keep the context's prefix
// "FlatBuffersWrapper::load_binary_file - ERROR: ", under which readers of
// the logs know them.
bool load_binary_file(const std::string& path, std::vector<std::uint8_t>& bytes);

// The largest JSON file the tool reads (config.json, preset metadata): far
// above any real one, small enough that the text and its parse fit in
// memory.
inline constexpr std::uintmax_t kMaxJsonFileSize = 64u * 1024 * 1024;

// read_regular_file for JSON text, at most kMaxJsonFileSize bytes.
Result<std::string, ReadFailure> read_json_file(const std::filesystem::path& path);

// Writes `bytes` to a new temporary file of this run in the folder of
// `path` (a short name: see core/run_files.h) and renames it over `path`.
// While the temporary file exists, an interrupt removes it. When anything
// fails, the reason is the system's error.
Result<void, std::error_code> write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                    FileMode mode);

class InterruptCleanup;

// write_file_atomically in two steps: construction writes the temporary
// file beside `target`, commit() renames it over the target. Between the
// two a writer can prepare several files before it places any (so that a
// failed write changes none of them), or prepare a file before it takes a
// lock and place it under the lock. Until it is committed, the temporary
// file is removed when the object goes or the run is interrupted, and the
// target stays as it was.
class StagedFile {
 public:
  StagedFile(const std::filesystem::path& target, std::string_view bytes, FileMode mode);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // Whether the temporary file was written whole.
  bool written() const { return written_; }
  // Renames the written file over the target, once. False when it was not
  // written or the rename fails; error() then holds the system's reason.
  bool commit();
  const std::error_code& error() const { return error_; }

 private:
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  std::unique_ptr<InterruptCleanup> cleanup_;
  bool written_ = false;
  bool committed_ = false;
  std::error_code error_;
};

#ifndef _WIN32
// Writes the new file `name` in the folder open as `folder_fd` (openat: the
// folder's path is not looked up again) with `bytes` in it. Nothing may
// exist at the name yet; a link there is not followed. `on_written`, when
// given, is called with the file's descriptor after the last byte and
// before the file is closed. The system's error when the file cannot be
// made, written or closed (some file systems report a failed write only at
// close); the file may then remain.
Result<void, std::error_code> write_new_file_at(int folder_fd, const std::string& name, std::string_view bytes,
                                                const std::function<void(int fd)>& on_written = {});
#endif

// How long a FileLock waits for another process to release the lock: a
// run holds it only while it reads and rewrites one manifest, which takes
// well under a second; one that holds it for minutes is stopped (Ctrl-Z)
// or hangs, and waiting longer would not help.
inline constexpr std::chrono::minutes kLockWaitLimit{5};

struct LockWait {
  // Called once when the lock is still held by another process after
  // `notice_after`.
  std::function<void()> on_notice;
  std::chrono::milliseconds notice_after{std::chrono::seconds(1)};
  std::chrono::milliseconds give_up_after{kLockWaitLimit};
};

// Why a FileLock holds no lock.
struct LockFailure {
  enum class Kind { not_regular, held_elsewhere, failed };
  Kind kind = Kind::failed;
  // The system's reason, for failed.
  std::error_code error;
};

// An exclusive lock on the file at `path`, held from construction until the
// object goes, across processes: flock on POSIX, LockFileEx on Windows.
// The file is created when missing, readable by everyone who may read its
// folder: the lock is taken on a descriptor opened for reading, so that
// every user who shares the folder can take it. A link, a folder, a pipe or
// a device at `path` is neither followed nor waited on (not_regular).
// Construction waits as `wait` says while another process holds the lock,
// then gives up (held_elsewhere). The file itself stays; removing it while
// a process waits on it would let a third process lock a new file of the
// same name.
class FileLock {
 public:
  FileLock(const std::filesystem::path& path, const LockWait& wait);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool locked() const { return locked_; }
  // Done when the lock is held, else why not.
  Result<void, LockFailure> result() const;

 private:
  // Opens the file (creating it when missing) without following a link;
  // false with the failure set when it cannot be or is no regular file.
  bool open(const std::filesystem::path& path);
  // One attempt without waiting: true when locked; false with error_ set
  // when it failed, or with error_ clear when another process holds it.
  bool try_lock();

#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
  bool locked_ = false;
  LockFailure::Kind failure_ = LockFailure::Kind::failed;
  std::error_code error_;
};

// The entries of `folder` in the byte order of their UTF-8 names, so that a
// walk over a folder goes the same way on every platform and file system.
// Listing stops at the first error, which `error` then holds; the entries
// listed before it are returned.
std::vector<std::filesystem::directory_entry> sorted_folder_entries(const std::filesystem::path& folder,
                                                                    std::error_code& error);

// Copies `from` to the new file `to` (nothing may be at `to` yet, a link
// there included), as std::filesystem::copy_file with copy_options::none
// does, but a copy that a signal cut short (EINTR: the system's copy call
// is not restarted) is removed and made again. False with `error` set when
// no copy was made.
bool copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& error);

// A path beside `path` that does not exist yet: `path` + ".1", ".2", ...
//   bank/manifest.bin => bank/manifest.bin.1 (or .2 when .1 exists)
std::filesystem::path unused_sibling_path(const std::filesystem::path& path);

// True when `name` can stand as one file name inside a folder on every
// platform the tool runs on: not empty, valid UTF-8 (Windows and macOS
// have no file name for other bytes), not "." or "..", no "/" or "\\", no
// control character (C0, DEL, or C1 U+0080-U+009F, which terminals take
// for escape sequences), none of < > : " | ? * (Windows refuses them, and a
// ":" names an alternate data stream there), no trailing dot or blank
// (Windows drops them, so "Reef." would be the file "Reef"), and no device
// name that Windows reserves in every folder (CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM1-9, LPT1-9, also with superscript digits ¹ ² ³), in any
// case, alone or before an extension.
//   "Reef 12 (v2)" => true     "../x" => false     "a/b" => false
//   "nul.txt" => false         "a:b" => false      "Reef." => false
//   "Reef \xff" => false       "a\u009bb" => false
// The length is not looked at: see kMaxFileNameBytes.
bool is_plain_file_name(std::string_view name);

// The longest file name that Linux (NAME_MAX: 255 bytes) and Windows (255
// UTF-16 code units) both hold. UTF-8 never takes fewer bytes for a text
// than UTF-16 takes code units, so a name of UTF-8 within these bytes is
// within the code units too.
inline constexpr std::size_t kMaxFileNameBytes = 255;
