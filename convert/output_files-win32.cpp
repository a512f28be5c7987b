#include "convert/output_files.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "core/environment.h"

namespace fs = std::filesystem;

std::optional<FileIdentity> file_identity(const fs::path& file) {
  // Asks for attributes only and shares all access, so other users of the file are not shut out.
  // The reparse flag opens a link itself; backup semantics let a folder be opened too.
  const HANDLE handle =
      ::CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    return std::nullopt;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(handle, &info) != 0;
  ::CloseHandle(handle);
  if (!known) {
    return std::nullopt;
  }
  // Widened before the shift, as a DWORD has only 32 bits: high 1, low 2 gives 4294967298.
  const auto joined = [](DWORD high, DWORD low) { return (std::uint64_t{high} << 32) | low; };
  return FileIdentity{info.dwVolumeSerialNumber, joined(info.nFileIndexHigh, info.nFileIndexLow),
                      joined(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime),
                      joined(info.nFileSizeHigh, info.nFileSizeLow), 0};
}

FileFacts file_facts(const fs::path& file) {
  FileFacts facts;
  std::error_code error;
  const fs::file_status status = fs::symlink_status(file, error);
  if (status.type() == fs::file_type::not_found) {
    return facts;
  }
  if (!fs::is_regular_file(status)) {
    facts.kind = FileFacts::Kind::other;
    return facts;
  }
  const std::uintmax_t size = fs::file_size(file, error);
  if (error) {
    facts.kind = FileFacts::Kind::other;
    return facts;
  }
  facts.kind = FileFacts::Kind::regular;
  facts.size = size;
  const fs::file_time_type time = fs::last_write_time(file, error);
  if (!error) {
    facts.modified = static_cast<std::int64_t>(time.time_since_epoch().count());
  }
  return facts;
}

FileFacts file_facts_in(const fs::path& folder, const std::string& name) { return file_facts(folder / path_of(name)); }

std::optional<std::int64_t> modification_ticks_of(const FileIdentity&) { return std::nullopt; }

// Never opened: every file is written by its path.
OpenFolder::OpenFolder(const fs::path& path) : path_(path) {}

OpenFolder::~OpenFolder() = default;

bool OpenFolder::replace(const std::string&, std::string_view, std::error_code& error, const std::function<void()>&,
                         std::optional<FileIdentity>&) const {
  // Reached only by a caller that skipped is_open(); nothing is written and `identity` stays
  // untouched.
  error = std::make_error_code(std::errc::function_not_supported);
  return false;
}
