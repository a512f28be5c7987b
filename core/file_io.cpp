#include "core/file_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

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
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
using ProcessId = DWORD;
ProcessId this_process() { return ::GetCurrentProcessId(); }

// Only a process that is certainly gone: one that cannot be opened for a
// reason other than "no such process" (another user's, say) may still be
// writing the file.
bool process_is_gone(ProcessId process) {
  const HANDLE handle = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process);
  if (handle == nullptr) {
    return ::GetLastError() == ERROR_INVALID_PARAMETER;
  }
  DWORD exit_code = 0;
  const bool ended = ::GetExitCodeProcess(handle, &exit_code) != 0 && exit_code != STILL_ACTIVE;
  ::CloseHandle(handle);
  return ended;
}
#else
using ProcessId = pid_t;
ProcessId this_process() { return ::getpid(); }

// Only a process that is certainly gone: a running one (even of another
// user, EPERM) may still be writing the file.
bool process_is_gone(ProcessId process) { return ::kill(process, 0) != 0 && errno == ESRCH; }
#endif

fs::path temporary_sibling(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
  static const std::string process = std::to_string(this_process());
  fs::path temporary = path;
  temporary += ".tmp-" + process + "-" + std::to_string(counter++);
  return temporary;
}

}  // namespace

bool write_file_atomically(const fs::path& path, std::string_view bytes, FileMode mode) {
  const fs::path temporary = temporary_sibling(path);
  {
    std::ofstream file(temporary, mode == FileMode::binary ? std::ios::out | std::ios::binary | std::ios::trunc
                                                           : std::ios::out | std::ios::trunc);
    if (!file.is_open()) {
      return false;
    }
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) {
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return false;
    }
  }
  std::error_code error;
  fs::rename(temporary, path, error);
  if (error) {
    fs::remove(temporary, error);
    return false;
  }
  return true;
}

#ifdef _WIN32

ReadOutcome read_regular_file(const fs::path& path, std::vector<std::uint8_t>& bytes, std::uintmax_t max_size,
                              std::uintmax_t& size) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    return ReadOutcome::not_regular;
  }
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file.is_open()) {
    return ReadOutcome::cannot_open;
  }
  const std::streamoff end = file.tellg();
  if (end < 0) {
    return ReadOutcome::read_failed;
  }
  size = static_cast<std::uintmax_t>(end);
  if (size > max_size) {
    return ReadOutcome::too_large;
  }
  file.seekg(0, std::ios::beg);
  bytes.resize(static_cast<std::size_t>(size));
  file.read(reinterpret_cast<char*>(bytes.data()), end);
  return file.good() ? ReadOutcome::read : ReadOutcome::read_failed;
}

#else

ReadOutcome read_regular_file(const fs::path& path, std::vector<std::uint8_t>& bytes, std::uintmax_t max_size,
                              std::uintmax_t& size) {
  // Non-blocking, so that opening a pipe does not wait for a writer; it is
  // refused below like every other file that is not a regular one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return ReadOutcome::cannot_open;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return ReadOutcome::read_failed;
  }
  if (!S_ISREG(info.st_mode)) {
    return ReadOutcome::not_regular;
  }
  size = static_cast<std::uintmax_t>(info.st_size);
  if (size > max_size) {
    return ReadOutcome::too_large;
  }
  bytes.resize(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return ReadOutcome::read_failed;
    }
    done += static_cast<std::size_t>(got);
  }
  return ReadOutcome::read;
}

#endif

ReadOutcome read_json_file(const fs::path& path, std::string& text, std::uintmax_t& size) {
  std::vector<std::uint8_t> bytes;
  const ReadOutcome outcome = read_regular_file(path, bytes, kMaxJsonFileSize, size);
  if (outcome == ReadOutcome::read) {
    text.assign(bytes.begin(), bytes.end());
  }
  return outcome;
}

std::optional<std::string> abandoned_temporary_target(std::string_view name) {
  constexpr std::string_view kMarker = ".tmp-";
  const std::size_t marker = name.rfind(kMarker);
  if (marker == std::string_view::npos || marker == 0) {
    return std::nullopt;
  }
  const std::string_view numbers = name.substr(marker + kMarker.size());
  const std::size_t dash = numbers.find('-');
  const auto all_digits = [](std::string_view text) {
    return !text.empty() && text.size() <= 9 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (dash == std::string_view::npos || !all_digits(numbers.substr(0, dash)) || !all_digits(numbers.substr(dash + 1))) {
    return std::nullopt;
  }
  const auto process = static_cast<ProcessId>(std::stol(std::string(numbers.substr(0, dash))));
  if (process <= 0 || process == this_process() || !process_is_gone(process)) {
    return std::nullopt;
  }
  return std::string(name.substr(0, marker));
}

#ifdef _WIN32

FileLock::FileLock(const fs::path& path) {
  const HANDLE handle =
      ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error_ = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
    return;
  }
  handle_ = handle;
  OVERLAPPED whole_file{};
  if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole_file)) {
    error_ = std::error_code(static_cast<int>(::GetLastError()), std::system_category());
    return;
  }
  locked_ = true;
}

FileLock::~FileLock() {
  if (handle_ == nullptr) {
    return;
  }
  if (locked_) {
    OVERLAPPED whole_file{};
    ::UnlockFileEx(static_cast<HANDLE>(handle_), 0, MAXDWORD, MAXDWORD, &whole_file);
  }
  ::CloseHandle(static_cast<HANDLE>(handle_));
}

#else

FileLock::FileLock(const fs::path& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd_ < 0) {
    error_ = std::error_code(errno, std::generic_category());
    return;
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      error_ = std::error_code(errno, std::generic_category());
      return;
    }
  }
  locked_ = true;
}

FileLock::~FileLock() {
  // Closing the last descriptor of the open file releases the lock.
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

#endif

fs::path unused_sibling_path(const fs::path& path) {
  for (unsigned index = 1;; ++index) {
    fs::path candidate = path;
    candidate += "." + std::to_string(index);
    std::error_code error;
    if (!fs::exists(fs::symlink_status(candidate, error))) {
      return candidate;
    }
  }
}

std::vector<fs::directory_entry> sorted_folder_entries(const fs::path& folder, std::error_code& error) {
  std::vector<std::pair<std::string, fs::directory_entry>> named;
  fs::directory_iterator it(folder, error);
  for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
    named.emplace_back(it->path().filename().u8string(), *it);
  }
  std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::directory_entry> entries;
  entries.reserve(named.size());
  for (auto& [name, entry] : named) {
    entries.push_back(std::move(entry));
  }
  return entries;
}

fs::path make_unique_temp_folder(const std::string& prefix) {
  std::random_device random;
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = base / (prefix + "-" + std::to_string(random()) + std::to_string(random()));
    std::error_code error;
    if (fs::create_directory(candidate, error)) {
      return candidate;
    }
    if (error) {
      throw fs::filesystem_error("create_directory", candidate, error);
    }
  }
  throw fs::filesystem_error("create_directory", base / prefix, std::make_error_code(std::errc::file_exists));
}

namespace {

// Whether `stem` (a name up to its first dot) is a device name that Windows
// reserves: it opens the device instead of a file, in whatever folder.
bool is_reserved_device_name(std::string_view stem) {
  // Windows also ignores blanks before the extension ("nul .txt").
  while (!stem.empty() && stem.back() == ' ') {
    stem.remove_suffix(1);
  }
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
  const std::string_view number = std::string_view(upper).substr(3);
  return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\xC2\xB9" || number == "\xC2\xB2" ||
         number == "\xC2\xB3";
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name.back() == '.' || name.back() == ' ') {
    return false;  // also "." and ".."
  }
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || std::string_view("/\\<>:\"|?*").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return !is_reserved_device_name(name.substr(0, name.find('.')));
}
