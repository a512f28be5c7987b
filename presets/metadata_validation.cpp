#include "presets/metadata_validation.h"

#include <string>
#include <string_view>

#include <flatbuffers/flatbuffers.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/environment.h"
#include "core/bank_names.h"
#include "core/file_io.h"
#include "core/flatbuffers_wrapper.h"
#include "core/keel_preset_manager.h"
#include "core/logging.h"
#include "qev-config_generated.h"
#include "qev-presets_generated.h"

namespace {

using StringList = flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>;

// Exact membership: same length, same bytes. An absent list holds nothing.
bool contains(const StringList* list, const flatbuffers::String* value) {
  if (list == nullptr || value == nullptr) {
    return false;
  }
  for (const auto* element : *list) {
    if (element != nullptr && element->string_view() == value->string_view()) {
      return true;
    }
  }
  return false;
}

// Escaped: the reason is also printed as it is (verify's problem lines).
std::string text_or_none(const flatbuffers::String* value) {
  return value != nullptr ? escaped(value->str()) : std::string("NONE");
}

std::size_t size_of(const StringList* list) { return list != nullptr ? list->size() : 0; }

// Why the file name `file_name` (a `what`) cannot be written on every
// platform for its length; an empty text when it can.
std::string length_rejection(const char* what, const std::string& file_name) {
  if (file_name.size() <= kMaxFileNameBytes) {
    return std::string();
  }
  return fmt::format("ERROR: {} {} is {} bytes long, more than the {} bytes a file name may have", what,
                     quoted(file_name), file_name.size(), kMaxFileNameBytes);
}

}  // namespace

std::string metadata_rejection(const tolvek::qev::SpeakerPresetInfo* info, const tolvek::qev::Config* config) {
  if (config == nullptr) {
    return "There is no configuration loaded so the preset can't be verified";
  }
  if (info->preset_name() == nullptr) {
    return "Couldn't find preset_name field";
  }
  // The name becomes the bundle's file name in the preset bank folder.
  if (!is_plain_file_name(info->preset_name()->string_view())) {
    return fmt::format("ERROR: preset_name {} is not a valid file name", quoted(info->preset_name()->str()));
  }
  std::string reason = length_rejection("bundle file name", info->preset_name()->str() + kBundleExtension);
  if (!reason.empty()) {
    return reason;
  }
  if (!info->is_blank_preset()) {
    if (!contains(config->speaker_brands(), info->speaker_brand())) {
      return fmt::format("ERROR: speaker brand {} unknown", text_or_none(info->speaker_brand()));
    }
    if (!contains(config->speaker_families(), info->speaker_family())) {
      return fmt::format("ERROR: speaker family {} unknown", text_or_none(info->speaker_family()));
    }
    if (!contains(config->speaker_models(), info->speaker_model())) {
      return fmt::format("ERROR: speaker model {} unknown", text_or_none(info->speaker_model()));
    }
  }
  // Convert makes this folder on the device, the brand and the family
  // coming from the configuration's lists.
  const std::string folder = KeelPresetManager::get_channel_preset_folder_on_device(info);
  if (!is_plain_file_name(folder)) {
    return fmt::format("ERROR: device folder name {} is not a valid file name", quoted(folder));
  }
  reason = length_rejection("device folder name", folder);
  if (!reason.empty()) {
    return reason;
  }
  // Absent lists read as empty ones: no devices claimed, no files named.
  if (const auto* devices = info->compatible_devices()) {
    for (const auto* device : *devices) {
      if (!contains(config->known_devices(), device)) {
        return fmt::format("ERROR: compatible device in preset {} unknown/unsupported", text_or_none(device));
      }
    }
  }
  // Preset files are read from the metadata file's own folder and written
  // out under these names by convert: a name reaching into another folder
  // would pack a file from elsewhere into a bundle that is published.
  if (const auto* names = info->file_names()) {
    for (const auto* name : *names) {
      if (!is_plain_file_name(name->string_view())) {
        return fmt::format("ERROR: file name {} is not a valid file name", quoted(name->str()));
      }
      for (const std::string& device_file :
           {KeelPresetManager::stored_file_name(name->str()), KeelPresetManager::decrypted_file_name(name->str())}) {
        reason = length_rejection("device file name", device_file);
        if (!reason.empty()) {
          return reason;
        }
      }
    }
  }
  const std::size_t file_count = size_of(info->file_names());
  if (info->steering() && file_count != info->num_channels()) {
    return fmt::format("ERROR: steering preset has {} preset files for {} channels", file_count, info->num_channels());
  }
  if (info->bridged() && file_count != 1) {
    return fmt::format("ERROR: bridged preset has {} preset files instead of one", file_count);
  }
  return std::string();
}

bool verify_speaker_preset_info(const tolvek::qev::SpeakerPresetInfo* info, const tolvek::qev::Config* config) {
  const std::string reason = metadata_rejection(info, config);
  if (!reason.empty()) {
    named_logger("FBW")->error("{}", reason);
  }
  return reason.empty();
}

const tolvek::qev::SpeakerPresetInfo* load_speaker_preset_info_json(const FlatBuffersWrapper& context,
                                                                    const std::filesystem::path& path,
                                                                    std::vector<std::uint8_t>& buffer) {
  const auto* info =
      context.load_and_verify_json<tolvek::qev::SpeakerPresetInfo>(path_text(path), context.presets_schema, buffer);
  if (info == nullptr) {
    return nullptr;
  }
  if (!verify_speaker_preset_info(info, context.config)) {
    named_logger("FBW")->error("FlatBuffersWrapper::load_speaker_preset_info_json - ERROR in {}",
                               path_text(path.filename()));
    return nullptr;
  }
  return info;
}
