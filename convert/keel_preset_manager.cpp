/*
 * Derives a preset's folder and file names on the device from its flatbuffers metadata. Neither
 * function keeps state, and both test for null metadata before touching a field.
 */
#include "convert/keel_preset_manager.h"

#include <spdlog/logger.h>

#include "core/logging.h"
#include "qev-presets_generated.h"

namespace {

constexpr const char* kLoggerName = "DEVICE";
constexpr const char* kBlankPresetFolder = "Factory Folder";

// A flatbuffers accessor returns null for a string that was not stored, so every string field is
// read through here.
std::string text_of(const flatbuffers::String* text) { return text != nullptr ? text->str() : std::string(); }

}  // namespace

std::string KeelPresetManager::get_channel_preset_folder_on_device(const tolvek::qev::SpeakerPresetInfo* info) {
  if (info == nullptr) {
    named_logger(kLoggerName)->warn("KeelPresetManager::get_channel_preset_folder_on_device - no preset info.");
    return {};
  }
  // Decided before brand and family are read, so a blank preset ignores both.
  if (info->is_blank_preset()) {
    return kBlankPresetFolder;
  }
  std::string family = text_of(info->speaker_family());
  // The device spells this one family without its blank.
  if (family == "Tide Line") {
    family = "TideLine";
  }
  return text_of(info->speaker_brand()) + " - " + family;
}

std::string KeelPresetManager::get_channel_preset_filename_on_device(const tolvek::qev::SpeakerPresetInfo* info,
                                                                     std::uint32_t channel_index) {
  if (info == nullptr) {
    named_logger(kLoggerName)->warn("KeelPresetManager::get_channel_preset_filename_on_device - no preset info.");
    return {};
  }
  const auto* file_names = info->file_names();
  // The null test must come first; with two names, channels 0 and 1 pass.
  if (file_names != nullptr && channel_index < file_names->size()) {
    return text_of(file_names->Get(channel_index));
  }
  named_logger(kLoggerName)
      ->trace(
          "KeelPresetManager::get_channel_preset_filename_on_device - channel_index out of bounds of file_names list.");
  return {};
}
