#include "app/workflow_start.h"

#include "core/environment.h"
#include "core/flatbuffers_wrapper.h"
#include "core/logging.h"

std::filesystem::path config_folder_of(const std::filesystem::path& config_file) {
  const std::filesystem::path folder = config_file.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

std::unique_ptr<FlatBuffersWrapper> open_core_context(const std::filesystem::path& config_file) {
  init_default_loggers();
  set_env("CONFIG_FOLDER_PATH", path_text(config_folder_of(config_file)));
  return std::make_unique<FlatBuffersWrapper>(false);
}
