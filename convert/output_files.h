#pragma once
// The platform's side of writing converted files: what tells a file apart
// from every other (its identity), and a folder held open while files are
// written into it. convert/output_files-posix.cpp and
// convert/output_files-win32.cpp are the two sides; the build takes the
// platform's. Failures are answered as nullopt or false with the system's
// reason; nothing is logged or thrown.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

// What tells a file apart: the file system's number for it (with its
// volume or device) and what tells its versions apart, its modification
// time and size. On POSIX: the device, the inode, the modification time in
// seconds and nanoseconds, the size; on Windows: the volume serial number,
// the file index, the last write time, the size and 0.
using FileIdentity = std::array<std::uint64_t, 5>;

// The identity of what is at `file` (a link as itself); nullopt when
// nothing is there or it cannot be looked at.
std::optional<FileIdentity> file_identity(const std::filesystem::path& file);

// What one look at `file` tells (a link as itself): whether something is
// there, whether it is a regular file, its size and its modification time
// in file clock ticks, as std::filesystem::last_write_time counts them (on
// POSIX one lstat).
struct FileFacts {
  // other: a link, a folder, a pipe, a device, or it could not be looked at.
  enum class Kind { missing, regular, other };
  Kind kind = Kind::missing;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;
};
FileFacts file_facts(const std::filesystem::path& file);
// The same for the file `name` (UTF-8) in `folder`, without making a path
// of the two where the platform need not.
FileFacts file_facts_in(const std::filesystem::path& folder, const std::string& name);

// The modification time that `identity` holds, in the file clock ticks of
// file_facts; nullopt where the platform's identity holds none that
// converts exactly (Windows: the file's path is looked at instead).
std::optional<std::int64_t> modification_ticks_of(const FileIdentity& identity);

// A folder held open while files are written into it, so that each file is
// made and renamed relative to the folder (openat/renameat) and the
// folder's path is looked up once rather than for every step of every
// file. Links on the way to the folder are followed once, when it is
// opened, as they are by path. On Windows it never opens: files are
// written by their paths there.
class OpenFolder {
 public:
  explicit OpenFolder(const std::filesystem::path& path);
  ~OpenFolder();
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;

  // Whether it opened; if not, files are written by their paths.
  bool is_open() const { return fd_ >= 0; }

  // Only when is_open(): replaces the file `name` in the folder by `bytes`
  // as write_file_atomically does (a temporary file beside it, renamed over
  // it): a link at the name is replaced rather than followed, and a failed
  // write leaves the former file whole. `before_replacing` is called when a
  // file is at the name, just before it is replaced. On success, `identity`
  // is the new file's, learned from its descriptor before the rename.
  bool replace(const std::string& name, std::string_view bytes, std::error_code& error,
               const std::function<void()>& before_replacing, std::optional<FileIdentity>& identity) const;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};
