#include "convert/output_files.h"

#include <cerrno>
#include <cstdio>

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

}  // namespace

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
