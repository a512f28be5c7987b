/*
 * Gives workflows a configuration folder that is never an empty path, and a core context made once
 * logging is set up.
 */
#include "app/workflow_start.h"

#include "app/run_settings.h"
#include "core/flatbuffers_wrapper.h"
#include "core/logging.h"

std::filesystem::path config_folder_of(const std::filesystem::path& config_file) {
  const std::filesystem::path folder = config_file.parent_path();
  // "config.json" has an empty parent path, which becomes ".".
  return folder.empty() ? std::filesystem::path(".") : folder;
}

std::unique_ptr<FlatBuffersWrapper> open_core_context(const RunSettings& settings) {
  init_default_loggers();
  return std::make_unique<FlatBuffersWrapper>(settings.folders, false);
}
