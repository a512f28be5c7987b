// Loading of config.json, with fall-back to the built-in configuration.

#include <system_error>

#include <spdlog/spdlog.h>

#include "core/environment.h"
#include "core/flatbuffers_wrapper.h"
#include "core/logging.h"
#include "qev-config_generated.h"

namespace fs = std::filesystem;

namespace {

fs::path config_file_path() {
  return fs::path(get_env_or_default("CONFIG_FOLDER_PATH", kDefaultConfigFolder)) / kConfigFileName;
}

}  // namespace

bool FlatBuffersWrapper::load_configuration() {
  const fs::path path = config_file_path();
  const std::string path_text = narrow(path);

  std::error_code error;
  const bool file_exists = fs::exists(path, error);
  if (error) {
    throw fs::filesystem_error("exists", path, error);
  }
  if (!file_exists) {
    named_logger("FBW")->warn("No config file found at {}. Using default config", path_text);
    return true;
  }

  if (const auto* loaded = load_and_verify_json<tolvek::qev::Config>(path_text, config_schema, config_buffer)) {
    config = loaded;
    return false;
  }
  named_logger("FBW")->warn(
      "Failed to load config file at {}. Using default as fallback and regenerating config.", path_text);
  fs::path copy = path;
  copy.replace_extension(".invalid.json");
  std::error_code ignored;
  fs::copy_file(path, copy, fs::copy_options::none, ignored);  // never overwrites an earlier copy
  return true;
}

void FlatBuffersWrapper::regenerate_configuration() {
  const std::string path_text = narrow(config_file_path());
  if (!write_default_config_json(path_text)) {
    named_logger("FBW")->error("Failed to create configuration file at {}", path_text);
  }
}
