// Loading of config.json, with fall-back to the built-in configuration.
//
// A rejected config.json is only replaced once its text is safe: it is
// copied first, under a name that no earlier copy holds. A config.json that
// is not a regular file (a pipe, a device, a folder, a link to one of them)
// holds no text to keep and may be there on purpose; it is left alone.

#include <optional>
#include <string>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/environment.h"
#include "core/file_io.h"
#include "core/flatbuffers_wrapper.h"
#include "core/logging.h"
#include "qev-config_generated.h"

namespace fs = std::filesystem;

namespace {

// config.invalid.json for `index` 0, else config.invalid.<index>.json.
fs::path invalid_copy_path(const fs::path& path, unsigned index) {
  fs::path copy = path;
  copy.replace_extension(index == 0 ? std::string(".invalid.json") : ".invalid." + std::to_string(index) + ".json");
  return copy;
}

// Copies the rejected file under the first invalid-copy name that is free;
// an existing copy is never overwritten. The copy's path, or nullopt with
// `error` set.
std::optional<fs::path> keep_invalid_copy(const fs::path& path, std::error_code& error) {
  for (unsigned index = 0;; ++index) {
    const fs::path copy = invalid_copy_path(path, index);
    // A link there, even a dangling one, counts as taken: the copy must not
    // be written through it.
    if (fs::symlink_status(copy, error).type() != fs::file_type::not_found) {
      if (error) return std::nullopt;
      continue;
    }
    if (copy_to_new_file(path, copy, error)) {
      return copy;
    }
    if (error != std::errc::file_exists) {
      return std::nullopt;
    }
  }
}

}  // namespace

bool FlatBuffersWrapper::load_configuration() {
  const fs::path path = config_file_path();
  const std::string shown = path_text(path);

  std::error_code error;
  const bool file_exists = fs::exists(path, error);
  if (error) {
    throw fs::filesystem_error("exists", path, error);
  }
  if (!file_exists) {
    named_logger("FBW")->warn("No config file found at {}. Using default config", shown);
    return true;
  }

  if (const auto* loaded = load_and_verify_json<tolvek::qev::Config>(shown, config_file_schema, config_buffer)) {
    config = loaded;
    return false;
  }
  if (!fs::is_regular_file(fs::status(path, error))) {
    named_logger("FBW")->warn(
        "Config file at {} is not a regular file. Using default config; the file is left as it is.", shown);
    return false;
  }
  const auto copy = keep_invalid_copy(path, error);
  if (!copy) {
    named_logger("FBW")->warn(
        "Failed to load config file at {}. Using default config; no copy of it could be kept ({}), so the file is left "
        "as it is.",
        shown, error.message());
    return false;
  }
  named_logger("FBW")->warn("Failed to load config file at {}. Using default as fallback and regenerating config.",
                            shown);
  named_logger("FBW")->warn("The rejected config file is kept as {}", path_text(*copy));
  return true;
}

fs::path FlatBuffersWrapper::config_file_path() const { return path_of(folders.config_folder) / kConfigFileName; }

void FlatBuffersWrapper::regenerate_configuration() {
  const std::string shown = path_text(config_file_path());
  if (!write_default_config_json(shown)) {
    named_logger("FBW")->error("Failed to create configuration file at {}", shown);
  }
}
