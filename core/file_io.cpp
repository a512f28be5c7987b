#include "core/file_io.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

fs::path temporary_sibling(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
#ifdef _WIN32
  const unsigned long process = static_cast<unsigned long>(::_getpid());
#else
  const unsigned long process = static_cast<unsigned long>(::getpid());
#endif
  fs::path temporary = path;
  temporary += ".tmp-" + std::to_string(process) + "-" + std::to_string(counter++);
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

bool is_plain_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") {
    return false;
  }
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) {
      return false;
    }
  }
  return true;
}
