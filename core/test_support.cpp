/*
 * Gives tests scratch folders, temporary changes to process-wide state, and plain file helpers.
 * The scope objects for the working directory and the environment save the old state when
 * constructed and put it back when destroyed, so nested ones must end in reverse order, as locals
 * do. This state belongs to the whole process, so tests that run in parallel threads would disturb
 * each other. The file helpers throw when a file cannot be opened, so a broken setup does not pass
 * as an empty file.
 */
#include "core/test_support.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "core/environment.h"
#include "core/logging.h"

namespace fs = std::filesystem;

namespace testing_support {

TempDir::TempDir() {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / ("qev-test-" + std::to_string(random()));
    // Returns false when the folder exists already, so a name in use leads to another try and the
    // folder taken is a new one.
    if (fs::create_directory(candidate)) {
      // Resolves links in the temporary folder's path, so that it equals what the system reports,
      // for example as the current folder.
      path_ = fs::canonical(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot create a scratch folder");
}

TempDir::~TempDir() {
  // With an error code the removal does not throw on file system errors, which in a destructor
  // would end the process.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

// The old folder is saved before the change. When the change throws, the object was never made and
// the working directory stays as it was.
ScopedCwd::ScopedCwd(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }

ScopedCwd::~ScopedCwd() {
  std::error_code ignored;
  fs::current_path(previous_, ignored);
}

namespace {

// The variable's value, or nullopt when it is not set. On Windows the
// environment is read and written in UTF-16, as the tool reads it; there an
// empty value cannot be kept, so setting one removes the variable.
std::optional<std::string> env_value(const std::string& name) {
#ifdef _WIN32
  const wchar_t* value = ::_wgetenv(path_of(name).c_str());
  // Copied into a string, since the pointer refers to the environment itself and may not outlast
  // the next change to it.
  return value != nullptr ? std::optional<std::string>(path_text(fs::path(value))) : std::nullopt;
#else
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
#endif
}

void set_env_value(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  set_env(name, value.value_or(""));
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

}  // namespace

// name_ is declared before previous_ in the class and so is set first; env_value must read name_,
// because the parameter has been moved from.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), previous_(env_value(name_)) {
  set_env_value(name_, value);
}

ScopedEnv::~ScopedEnv() { set_env_value(name_, previous_); }

std::string read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw std::runtime_error("cannot read " + path.string());
  }
  // An empty file puts no characters into the stream, and the result is then an empty string, not
  // an error.
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

void write_file(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path());
  }
  // Binary mode keeps "\n" as one byte on Windows too, so read_file gives back exactly what was
  // written.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  if (!file) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

std::string text_file_bytes(const std::string& text) {
#ifdef _WIN32
  std::string bytes;
  bytes.reserve(text.size());
  for (const char c : text) {
    // For example, the three bytes of "a\nb" become the four of "a\r\nb".
    if (c == '\n') bytes += '\r';
    bytes += c;
  }
  return bytes;
#else
  return text;
#endif
}

std::map<std::string, std::string> snapshot_tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  // A missing root gives the same empty map as a root without files.
  if (!fs::exists(root)) {
    return files;
  }
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      // Keys use forward slashes on each platform, so one expected map serves them all. Folders
      // have no entry, so an empty one does not show.
      files[fs::relative(entry.path(), root).generic_string()] = read_file(entry.path());
    }
  }
  return files;
}

LogCapture::LogCapture(const std::string& name, const std::string& level)
    : name_(name), stream_(std::make_shared<std::ostringstream>()) {
  // Comes first because registering a name that is already taken throws.
  spdlog::drop(name_);
  // The sink keeps a reference to the stream, not a copy, so lines can be read while the logger is
  // in use.
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*stream_);
  auto logger = std::make_shared<Logger>(name_, sink);
  logger->set_level(level_from_word(level));
  // Lines end in "\n" on every platform (spdlog's own line end is "\r\n" on
  // Windows), so that the captured text reads the same everywhere.
  logger->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l %v", spdlog::pattern_time_type::local, "\n"));
  spdlog::register_logger(logger);
}

LogCapture::~LogCapture() { spdlog::drop(name_); }

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> result;
  std::istringstream in(stream_->str());
  // The line end after the last line adds no empty entry: "a\nb\n" gives two lines, and an empty
  // text gives none.
  for (std::string line; std::getline(in, line);) {
    result.push_back(line);
  }
  return result;
}

}  // namespace testing_support
