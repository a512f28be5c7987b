/*
 * Works out the folder and file names of a speaker preset. The names on the device come from the
 * preset info, while the stored and decrypted names come from the channel name by swapping its
 * extension. Missing info or an index without a file name is logged on "DEVICE" and answered with
 * an empty string.
 */
#include "core/keel_preset_manager.h"

#include <spdlog/logger.h>

#include "core/logging.h"
#include "qev-presets_generated.h"

namespace {

constexpr const char* kLoggerName = "DEVICE";
constexpr const char* kBlankPresetFolder = "Factory Folder";
constexpr const char* kStoredExtension = ".rqspkr";
constexpr const char* kDecryptedExtension = ".json";

// A string field absent from the buffer reads as null and becomes empty text.
std::string text_of(const flatbuffers::String* text) { return text != nullptr ? text->str() : std::string(); }

// `name` with the part from its last dot replaced by `extension`; a dot in
// first place does not start an extension.
//   "A.bin", ".rqspkr" => "A.rqspkr"     ".rqspkr", ".json" => ".rqspkr.json"
std::string with_extension(const std::string& name, const char* extension) {
  // Only the last dot counts: "Reef 1.2" becomes "Reef 1.rqspkr".
  const std::size_t dot = name.rfind('.');
  const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  return stem + extension;
}

}  // namespace

std::string KeelPresetManager::get_channel_preset_folder_on_device(const tolvek::qev::SpeakerPresetInfo* info) {
  if (info == nullptr) {
    named_logger(kLoggerName)->warn("KeelPresetManager::get_channel_preset_folder_on_device - no preset info.");
    return {};
  }
  // Tested first, because a blank preset's folder does not depend on brand or family.
  if (info->is_blank_preset()) {
    return kBlankPresetFolder;
  }
  std::string family = text_of(info->speaker_family());
  // The device spells this one family without its blank.
  if (family == "Tide Line") {
    family = "TideLine";
  }
  // "Halden Sonic" with "Tide Line" gives "Halden Sonic - TideLine"; the separator stays even when
  // a part is empty.
  return text_of(info->speaker_brand()) + " - " + family;
}

std::string KeelPresetManager::get_channel_preset_filename_on_device(const tolvek::qev::SpeakerPresetInfo* info,
                                                                     std::uint32_t channel_index) {
  if (info == nullptr) {
    named_logger(kLoggerName)->warn("KeelPresetManager::get_channel_preset_filename_on_device - no preset info.");
    return {};
  }
  const auto* file_names = info->file_names();
  // With two names, indexes 0 and 1 are valid; 2 gives an empty string.
  if (file_names != nullptr && channel_index < file_names->size()) {
    return text_of(file_names->Get(channel_index));
  }
  named_logger(kLoggerName)
      ->trace(
          "KeelPresetManager::get_channel_preset_filename_on_device - channel_index out of bounds of file_names list.");
  return {};
}

std::string KeelPresetManager::stored_file_name(const std::string& channel_name) {
  return with_extension(channel_name, kStoredExtension);
}

std::string KeelPresetManager::decrypted_file_name(const std::string& channel_name) {
  // "A.bin" becomes "A.rqspkr", then "A.json".
  return with_extension(stored_file_name(channel_name), kDecryptedExtension);
}
