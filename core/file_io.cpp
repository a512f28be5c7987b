/*
 * Reads whole files, replaces files through a temporary one and locks files between processes,
 * with a Windows and a POSIX implementation behind the same functions. A replacement runs through
 * StagedFile: the constructor writes the temporary file, commit() renames it over the target, and
 * the destructor removes it unless a commit succeeded. A lock runs through FileLock: the
 * constructor calls open() once, then try_lock() until it locks, fails or runs out of time, and
 * result() reports what the members then say. The two loaders build on read_regular_file, which
 * checks type and size before it allocates. The rest copies, lists and checks names.
 */
#include "core/file_io.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>
#include <utf8proc.h>

#include "core/environment.h"
#include "core/logging.h"
#include "core/run_files.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// Makes the new file `path` with `bytes` in it. Nothing may exist at the
// name yet; a link there is not followed.
#ifdef _WIN32
Result<void, std::error_code> write_new_file(const fs::path& path, std::string_view bytes, FileMode mode) {
  // The stream keeps no reason for a failure, so errno is read at the end; clearing it first keeps
  // an older call's error from being reported as this one's.
  errno = 0;
  std::ofstream file(path, mode == FileMode::binary ? std::ios::out | std::ios::binary | std::ios::trunc
                                                    : std::ios::out | std::ios::trunc);
  if (file.is_open()) {
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the state is checked: buffered bytes may reach the system only here, and a
    // failure then shows in the stream's state.
    file.close();
    if (file) {
      return {};
    }
  }
  return failure(errno != 0 ? std::error_code(errno, std::generic_category())
                            : std::make_error_code(std::errc::io_error));
}
#else
// The mode has no effect on POSIX, where text and binary files hold the same bytes. AT_FDCWD makes
// openat resolve a relative path from the current folder, as open would.
Result<void, std::error_code> write_new_file(const fs::path& path, std::string_view bytes, FileMode) {
  return write_new_file_at(AT_FDCWD, path.native(), bytes);
}
#endif

// The failure of kind `kind`, with the system's reason from errno when it
// gave one.
Failure<ReadFailure> read_failure(ReadFailure::Kind kind, int error_number) {
  ReadFailure reason;
  reason.kind = kind;
  // Zero stands for "no reason from the system" and leaves the error code clear.
  if (error_number != 0) {
    reason.error = std::error_code(error_number, std::generic_category());
  }
  return failure(reason);
}

}  // namespace

#ifndef _WIN32
Result<void, std::error_code> write_new_file_at(int folder_fd, const std::string& name, std::string_view bytes,
                                                const std::function<void(int fd)>& on_written) {
  // O_CREAT with O_EXCL fails with EEXIST when anything is at the name, so an existing file is
  // never overwritten. The mode 0666 is cut down by the umask.
  const int fd = ::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd < 0) {
    return failure(std::error_code(errno, std::generic_category()));
  }
  std::size_t done = 0;
  // One write may take fewer bytes than it was given. Of 10 bytes, a call that takes 4 leaves done
  // at 4, and the next call offers the remaining 6.
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      // A write that returns 0 sets no errno; it is reported as a full disk, which also ends the
      // loop. The code is built before close, which may change errno.
      const std::error_code error(wrote < 0 ? errno : ENOSPC, std::generic_category());
      ::close(fd);
      return failure(error);
    }
    done += static_cast<std::size_t>(wrote);
  }
  // Called while the descriptor is still open, so the callback can act on this very file without
  // looking up its name again.
  if (on_written) {
    on_written(fd);
  }
  // Some file systems (NFS) report a failed write only at close.
  if (::close(fd) != 0 && errno != EINTR) {
    return failure(std::error_code(errno, std::generic_category()));
  }
  return {};
}
#endif

// One check covers both steps: commit() also returns false when the constructor could not write,
// and error() then still holds the reason for that. On failure the destructor removes the
// temporary file.
Result<void, std::error_code> write_file_atomically(const fs::path& path, std::string_view bytes, FileMode mode) {
  StagedFile file(path, bytes, mode);
  if (!file.commit()) {
    return failure(file.error());
  }
  return {};
}

// The members are initialised in the order of their declaration, so the interrupt cleanup is in
// place before the body creates the file. The temporary file lies in the target's folder because a
// rename cannot cross file systems.
StagedFile::StagedFile(const fs::path& target, std::string_view bytes, FileMode mode)
    : target_(target),
      temporary_(target.parent_path() / temporary_name()),
      // Removed when the run is interrupted while the file exists.
      cleanup_(std::make_unique<InterruptCleanup>(temporary_)) {
  const auto written = write_new_file(temporary_, bytes, mode);
  written_ = written.ok();
  if (!written) {
    error_ = written.error();
  }
}

// The error is dropped because the file may not exist, as after a failed open, and a destructor
// has nobody to tell. cleanup_ goes after this body, so an interrupt is covered until the file is
// removed.
StagedFile::~StagedFile() {
  if (!committed_) {
    std::error_code ignored;
    fs::remove(temporary_, ignored);
  }
}

// Returning early keeps the write's error in error_, which the rename would overwrite. After a
// failed rename committed_ stays false, so the destructor still removes the temporary file.
bool StagedFile::commit() {
  if (!written_ || committed_) {
    return false;
  }
  fs::rename(temporary_, target_, error_);
  committed_ = !error_;
  return committed_;
}

#ifdef _WIN32

Result<std::vector<std::uint8_t>, ReadFailure> read_regular_file(const fs::path& path, std::uintmax_t max_size) {
  errno = 0;
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // A missing file does not stop here: it goes on to the open below, which reports it as
  // cannot_open.
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    return read_failure(ReadFailure::Kind::not_regular, 0);
  }
  // Opened at its end, so that tellg gives the size without a second query.
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file.is_open()) {
    return read_failure(ReadFailure::Kind::cannot_open, errno);
  }
  const std::streamoff end = file.tellg();
  if (end < 0) {
    return read_failure(ReadFailure::Kind::read_failed, errno);
  }
  const auto size = static_cast<std::uintmax_t>(end);
  // Checked before the vector is made, so a huge file costs no memory.
  if (size > max_size) {
    ReadFailure too_large;
    too_large.kind = ReadFailure::Kind::too_large;
    too_large.size = size;
    return failure(too_large);
  }
  file.seekg(0, std::ios::beg);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  file.read(reinterpret_cast<char*>(bytes.data()), end);
  // Reading exactly `size` bytes does not touch the end-of-file flag, so good() holds for a whole
  // read, an empty file included. A file that got shorter sets the flag and fails here.
  if (!file.good()) {
    return read_failure(ReadFailure::Kind::read_failed, errno);
  }
  return bytes;
}

#else

Result<std::vector<std::uint8_t>, ReadFailure> read_regular_file(const fs::path& path, std::uintmax_t max_size) {
  // Non-blocking, so that opening a pipe does not wait for a writer; it is
  // refused below like every other file that is not a regular one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return read_failure(ReadFailure::Kind::cannot_open, errno);
  }
  // Closes the descriptor on each way out, also when allocating the vector throws.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  // Asks the open descriptor and not the path, so type and size belong to the file that is read
  // even if the name is replaced meanwhile.
  if (::fstat(fd, &info) != 0) {
    return read_failure(ReadFailure::Kind::read_failed, errno);
  }
  if (!S_ISREG(info.st_mode)) {
    return read_failure(ReadFailure::Kind::not_regular, 0);
  }
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  if (size > max_size) {
    ReadFailure too_large;
    too_large.kind = ReadFailure::Kind::too_large;
    too_large.size = size;
    return failure(too_large);
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::size_t done = 0;
  // Reads up to the size taken above: bytes appended since then are left out. A read of 0 before
  // that size means the file got shorter, which has no errno, hence the 0 passed as the reason.
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return read_failure(ReadFailure::Kind::read_failed, got < 0 ? errno : 0);
    }
    done += static_cast<std::size_t>(got);
  }
  return bytes;
}

#endif

Result<std::string, ReadFailure> read_json_file(const fs::path& path) {
  auto bytes = read_regular_file(path, kMaxJsonFileSize);
  if (!bytes) {
    return failure(bytes.error());
  }
  return std::string(bytes->begin(), bytes->end());
}

bool load_binary_file(const std::string& path, std::vector<std::uint8_t>& bytes) {
  // Read into a vector of its own and moved over on success, which is what leaves the caller's
  // `bytes` alone on failure.
  auto read = read_regular_file(path_of(path), kMaxBinaryFileSize);
  if (read) {
    bytes = std::move(*read);
    return true;
  }
  switch (read.error().kind) {
    case ReadFailure::Kind::cannot_open:
      named_logger("FBW")->error("FlatBuffersWrapper::load_binary_file - ERROR: file not found: {}", path);
      break;
    case ReadFailure::Kind::not_regular:
      named_logger("FBW")->error("FlatBuffersWrapper::load_binary_file - ERROR: not a regular file: {}", path);
      break;
    case ReadFailure::Kind::too_large:
      named_logger("FBW")->error(
          "FlatBuffersWrapper::load_binary_file - ERROR: file too large ({} bytes, at most {}): {}", read.error().size,
          kMaxBinaryFileSize, path);
      break;
    case ReadFailure::Kind::read_failed:
      break;
  }
  return false;
}

// When open() fails, it has already set error_ or failure_, and locked_ stays false, so result()
// can answer at once.
FileLock::FileLock(const fs::path& path, const LockWait& wait) {
  if (!open(path)) {
    return;
  }
  // The steady clock keeps the limits right when the system time is changed during the wait.
  const auto start = std::chrono::steady_clock::now();
  bool noticed = false;
  while (!try_lock()) {
    // try_lock() returns false both for a held lock and for an error; only a set error_ tells them
    // apart, and only a held lock is worth another try.
    if (error_) {
      failure_ = LockFailure::Kind::failed;
      return;
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    if (!noticed && waited >= wait.notice_after) {
      noticed = true;
      if (wait.on_notice) {
        wait.on_notice();
      }
    }
    // Tested after an attempt, so a limit of zero still tries once. With the default limits the
    // notice comes after about 1 second and the end after about 5 minutes, each up to roughly one
    // pause late.
    if (waited >= wait.give_up_after) {
      failure_ = LockFailure::Kind::held_elsewhere;
      return;
    }
    // The lock is polled because a blocking call could neither give the notice nor stop at the
    // limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  locked_ = true;
}

Result<void, LockFailure> FileLock::result() const {
  if (locked_) {
    return {};
  }
  LockFailure reason;
  reason.kind = failure_;
  if (failure_ == LockFailure::Kind::failed) {
    reason.error = error_;
  }
  return failure(reason);
}

#ifdef _WIN32

bool FileLock::open(const fs::path& path) {
  constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE handle = INVALID_HANDLE_VALUE;
  // Opening and creating are separate steps, and another process may create or remove the file
  // between them. Then the next round starts over; ten rounds keep this from going on forever.
  for (int attempt = 0; attempt < 10 && handle == INVALID_HANDLE_VALUE; ++attempt) {
    // The entry itself, even when it is a link or a folder, to be refused below.
    handle = ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_FILE_NOT_FOUND) {
      break;
    }
    handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) {
      break;
    }
  }
  if (handle == INVALID_HANDLE_VALUE) {
    error_ = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
    return false;
  }
  // Stored before the checks below, so that the destructor closes the handle when one of them
  // refuses the file.
  handle_ = handle;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) {
    error_ = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
    return false;
  }
  if (::GetFileType(handle) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    failure_ = LockFailure::Kind::not_regular;
    return false;
  }
  return true;
}

bool FileLock::try_lock() {
  // Offset zero with the largest length in both halves covers the file whatever its size, even
  // when it is empty. The destructor must unlock the same range.
  OVERLAPPED whole_file{};
  if (::LockFileEx(static_cast<HANDLE>(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                   MAXDWORD, &whole_file)) {
    return true;
  }
  const DWORD code = ::GetLastError();
  // These two codes mean that the lock is held elsewhere; error_ stays clear for them so that the
  // constructor keeps waiting.
  if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING) {
    error_ = std::error_code(static_cast<int>(code), std::system_category());
  }
  return false;
}

FileLock::~FileLock() {
  if (handle_ == nullptr) {
    return;
  }
  if (locked()) {
    OVERLAPPED whole_file{};
    ::UnlockFileEx(static_cast<HANDLE>(handle_), 0, MAXDWORD, MAXDWORD, &whole_file);
  }
  ::CloseHandle(static_cast<HANDLE>(handle_));
}

#else

bool FileLock::open(const fs::path& path) {
  // Non-blocking, so that a pipe at the name is refused instead of waited on.
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  // Opening for reading comes first, so an existing lock file needs no write permission. When it
  // is missing it is created with O_EXCL; losing that race to another process gives EEXIST, and
  // the next round opens the winner's file.
  for (int attempt = 0; attempt < 10 && fd_ < 0; ++attempt) {
    fd_ = ::open(path.c_str(), O_RDONLY | kFlags);
    if (fd_ >= 0 || errno != ENOENT) {
      break;
    }
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, 0644);
    if (fd_ >= 0) {
      // Whoever may read the folder may open the lock (for reading, which
      // is all flock needs), whatever this process's umask.
      struct stat folder {};
      // A bare file name has an empty parent path, which stat would refuse, so the current folder
      // is named instead.
      const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
      // A folder of mode 0755 gives a lock file of 0644, one of mode 0700 gives 0600. If the
      // folder cannot be queried, the mode from open stands.
      if (::stat(parent.c_str(), &folder) == 0) {
        ::fchmod(fd_, S_IRUSR | S_IWUSR | (folder.st_mode & (S_IRGRP | S_IROTH)));
      }
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (fd_ < 0) {
    // O_NOFOLLOW refuses a link with ELOOP.
    if (errno == ELOOP) {
      failure_ = LockFailure::Kind::not_regular;
    } else {
      error_ = std::error_code(errno, std::generic_category());
    }
    return false;
  }
  struct stat info {};
  if (::fstat(fd_, &info) != 0) {
    error_ = std::error_code(errno, std::generic_category());
    return false;
  }
  // A folder opens for reading without an error, so it is refused here and not by open.
  if (!S_ISREG(info.st_mode)) {
    failure_ = LockFailure::Kind::not_regular;
    return false;
  }
  return true;
}

bool FileLock::try_lock() {
  // Only an interrupted call is repeated at once. EWOULDBLOCK means the lock is held elsewhere and
  // leaves error_ clear; other errors are kept in it.
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      return true;
    }
    if (errno != EINTR) {
      if (errno != EWOULDBLOCK) {
        error_ = std::error_code(errno, std::generic_category());
      }
      return false;
    }
  }
}

FileLock::~FileLock() {
  // Closing the last descriptor of the open file releases the lock.
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

#endif

bool copy_to_new_file(const fs::path& from, const fs::path& to, std::error_code& error) {
  for (int attempt = 1;; ++attempt) {
    if (fs::copy_file(from, to, fs::copy_options::none, error)) {
      return true;
    }
    // Only an interrupted copy is removed and retried. An existing `to` gives file_exists and
    // returns here, before the removal below could delete it. The hundredth interrupted attempt is
    // given up.
    if (error != std::errc::interrupted || attempt == 100) {
      return false;
    }
    // The copy was made new (nothing was there), so what it left is its own.
    std::error_code ignored;
    fs::remove(to, ignored);
  }
}

fs::path unused_sibling_path(const fs::path& path) {
  for (unsigned index = 1;; ++index) {
    fs::path candidate = path;
    candidate += "." + std::to_string(index);
    std::error_code error;
    // symlink_status looks at the entry itself, so a link to nothing counts as taken. Nothing
    // reserves the name that is returned.
    if (!fs::exists(fs::symlink_status(candidate, error))) {
      return candidate;
    }
  }
}

std::vector<fs::directory_entry> sorted_folder_entries(const fs::path& folder, std::error_code& error) {
  // Each name is converted once and kept beside its entry, so that sorting does not convert it
  // again at every comparison.
  std::vector<std::pair<std::string, fs::directory_entry>> named;
  fs::directory_iterator it(folder, error);
  for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
    named.emplace_back(it->path().filename().u8string(), *it);
  }
  // Strings compare by unsigned byte: "B" (0x42) comes before "a" (0x61), and both before any
  // non-ASCII name.
  std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::directory_entry> entries;
  entries.reserve(named.size());
  for (auto& [name, entry] : named) {
    entries.push_back(std::move(entry));
  }
  return entries;
}

namespace {

// Whether `stem` (a name up to its first dot) is a device name that Windows
// reserves: it opens the device instead of a file, in whatever folder.
bool is_reserved_device_name(std::string_view stem) {
  // Windows also ignores blanks before the extension ("nul .txt").
  while (!stem.empty() && stem.back() == ' ') {
    stem.remove_suffix(1);
  }
  // Only ASCII letters are raised, without the locale, so the bytes of UTF-8 characters stay as
  // they are for the superscript comparison below.
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" || upper == "CONOUT$") {
    return true;
  }
  if (upper.size() < 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0)) {
    return false;
  }
  // What follows the three letters must be a single digit 1 to 9 or one superscript digit, two
  // bytes in UTF-8. "COM10" leaves "10" and "LPT0" leaves "0", so neither is reserved.
  const std::string_view number = std::string_view(upper).substr(3);
  return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\xC2\xB9" || number == "\xC2\xB2" ||
         number == "\xC2\xB3";
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name.back() == '.' || name.back() == ' ') {
    return false;  // also "." and ".."
  }
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  for (std::size_t at = 0; at < name.size();) {
    if (bytes[at] >= 0x20 && bytes[at] < 0x7f) {  // ASCII but its controls: as utf8proc would decode it
      // Built once, at the first call, and indexed by the byte, which the condition above keeps
      // below 0x7f.
      static const auto forbidden = [] {
        std::array<bool, 0x80> table{};
        for (const char c : std::string_view("/\\<>:\"|?*")) {
          table[static_cast<unsigned char>(c)] = true;
        }
        return table;
      }();
      if (forbidden[bytes[at]]) {
        return false;
      }
      ++at;
      continue;
    }
    utf8proc_int32_t code = -1;
    const utf8proc_ssize_t length =
        utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(name.size() - at), &code);
    // Overlong forms, surrogates and cut characters end here too, so "/" cannot pass as the bytes
    // C0 AF.
    if (length <= 0) {
      return false;  // not UTF-8
    }
    // The C0 controls, DEL and the C1 controls U+0080-U+009F.
    if (code < 0x20 || (code >= 0x7f && code <= 0x9f) ||
        (code < 0x80 && std::string_view("/\\<>:\"|?*").find(static_cast<char>(code)) != std::string_view::npos)) {
      return false;
    }
    at += static_cast<std::size_t>(length);
  }
  // Cut at the first dot, so "nul.tar.gz" is tested as "nul". Without a dot the whole name is
  // tested, and ".hidden" leaves an empty stem, which is not reserved.
  return !is_reserved_device_name(name.substr(0, name.find('.')));
}
