#include "convert/output_files.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_io.h"
#include "core/run_files.h"

namespace fs = std::filesystem;

namespace {

// The identity of a file of `status` (a link as itself).
FileIdentity identity_of(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
          static_cast<std::uint64_t>(status.st_mtim.tv_sec), static_cast<std::uint64_t>(status.st_mtim.tv_nsec),
          static_cast<std::uint64_t>(status.st_size)};
}

// Writes the new file `name` in the folder open as `folder_fd`; `identity`
// is the file's once it is written whole.
bool write_new(int folder_fd, const std::string& name, std::string_view bytes, std::error_code& error,
               std::optional<FileIdentity>& identity) {
  const auto written = write_new_file_at(folder_fd, name, bytes, [&](int fd) {
    struct stat status {};
    if (::fstat(fd, &status) == 0) {
      identity = identity_of(status);
    }
  });
  if (!written) {
    error = written.error();
  }
  return written.ok();
}

// Renames `temporary` to `name` in the folder open as `folder_fd`, calling
// `before_replacing` first when a file is at the name.
bool rename_over(int folder_fd, const std::string& temporary, const std::string& name, std::error_code& error,
                 const std::function<void()>& before_replacing) {
#ifdef __linux__
  // Most names are new in a run: the rename that refuses to replace
  // tells so without asking first.
  if (::renameat2(folder_fd, temporary.c_str(), folder_fd, name.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EEXIST && errno != EINVAL && errno != ENOSYS) {
    error = std::error_code(errno, std::generic_category());
    return false;
  }
#endif
  before_replacing();
  if (::renameat(folder_fd, temporary.c_str(), folder_fd, name.c_str()) != 0) {
    error = std::error_code(errno, std::generic_category());
    return false;
  }
  return true;
}

// A POSIX time in the ticks of the file clock: its epoch is not the
// system clock's everywhere (2174 for libstdc++), but it lies a whole
// number of seconds from it, which the two clocks' readings tell. Times
// far from now (before 1906, after 2223) are not converted: their
// nanoseconds would not fit the arithmetic.
std::optional<std::int64_t> file_clock_ticks(std::int64_t since_1970_s, std::int64_t and_ns) {
  using std::chrono::duration_cast;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  static const seconds epoch_offset = [] {
    const auto file_now = duration_cast<nanoseconds>(fs::file_time_type::clock::now().time_since_epoch());
    const auto system_now = duration_cast<nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    return std::chrono::round<seconds>(file_now - system_now);
  }();
  if (since_1970_s < -2'000'000'000 || since_1970_s >= 8'000'000'000) {
    return std::nullopt;
  }
  const nanoseconds since_epoch = seconds(since_1970_s) + epoch_offset + nanoseconds(and_ns);
  return static_cast<std::int64_t>(duration_cast<fs::file_time_type::duration>(since_epoch).count());
}

}  // namespace

namespace {

FileFacts facts_at(const char* file) {
  struct stat status {};
  FileFacts facts;
  if (::lstat(file, &status) != 0) {
    // As std::filesystem::symlink_status tells "not found".
    facts.kind = errno == ENOENT || errno == ENOTDIR ? FileFacts::Kind::missing : FileFacts::Kind::other;
    return facts;
  }
  facts.kind = S_ISREG(status.st_mode) ? FileFacts::Kind::regular : FileFacts::Kind::other;
  facts.size = static_cast<std::uint64_t>(status.st_size);
  facts.modified = file_clock_ticks(status.st_mtim.tv_sec, status.st_mtim.tv_nsec);
  return facts;
}

}  // namespace

FileFacts file_facts(const fs::path& file) { return facts_at(file.c_str()); }

FileFacts file_facts_in(const fs::path& folder, const std::string& name) {
  std::string file;
  file.reserve(folder.native().size() + 1 + name.size());
  file += folder.native();
  file += '/';
  file += name;
  return facts_at(file.c_str());
}

std::optional<std::int64_t> modification_ticks_of(const FileIdentity& identity) {
  return file_clock_ticks(static_cast<std::int64_t>(identity[2]), static_cast<std::int64_t>(identity[3]));
}

std::optional<FileIdentity> file_identity(const fs::path& file) {
  struct stat status {};
  if (::lstat(file.c_str(), &status) != 0) {
    return std::nullopt;
  }
  return identity_of(status);
}

OpenFolder::OpenFolder(const fs::path& path)
    : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY)) {}

OpenFolder::~OpenFolder() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

bool OpenFolder::replace(const std::string& name, std::string_view bytes, std::error_code& error,
                         const std::function<void()>& before_replacing, std::optional<FileIdentity>& identity) const {
  const std::string temporary = temporary_name();
  // Removed when the run is interrupted while the file exists.
  const InterruptCleanup cleanup(path_ / temporary);
  if (!write_new(fd_, temporary, bytes, error, identity) ||
      !rename_over(fd_, temporary, name, error, before_replacing)) {
    ::unlinkat(fd_, temporary.c_str(), 0);
    return false;
  }
  return true;
}
