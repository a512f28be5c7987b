/*
 * Decides whether parsed preset metadata fits the loaded configuration, and names the first rule
 * it breaks if not. check_metadata runs its checks in a fixed order (configuration, preset name,
 * vocabularies, device folder, devices, file names, file counts) and stops at the first failure,
 * returned as a MetadataRejection with raw names and numbers. The text functions turn that value
 * into a sentence and escape the names only then. verify_speaker_preset_info logs the sentence,
 * and load_speaker_preset_info_json puts parsing in front of it for a file on disk. Nothing is
 * kept between calls.
 */
#include "presets/metadata_validation.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
  // An absent value is never a member, so metadata without a brand fails as an unknown brand
  // instead of slipping through.
  if (list == nullptr || value == nullptr) {
    return false;
  }
  for (const auto* element : *list) {
    // Comparing as string_view takes the length into account and keeps letter case and blanks
    // significant: "halden sonic" and "Halden Sonic " both differ from "Halden Sonic".
    if (element != nullptr && element->string_view() == value->string_view()) {
      return true;
    }
  }
  return false;
}

// Copies the text out of the FlatBuffer, so a rejection stays usable after the metadata buffer is
// gone. Null becomes nullopt, which keeps an absent name apart from an empty one.
std::optional<std::string> text_of(const flatbuffers::String* value) {
  return value != nullptr ? std::optional<std::string>(value->str()) : std::nullopt;
}

// An absent list counts as zero files, so a bridged preset without file_names is rejected with a
// count of 0.
std::size_t size_of(const StringList* list) { return list != nullptr ? list->size() : 0; }

using Rule = MetadataRejection::Rule;

Failure<MetadataRejection> rejected(Rule rule, std::optional<std::string> name = std::nullopt,
                                    std::size_t count = 0, std::size_t channels = 0) {
  return failure(MetadataRejection{rule, std::move(name), count, channels});
}

// Whether the file name `file_name`, broken as `rule` if not, is short
// enough to be written on every platform.
Result<void, MetadataRejection> within_length(Rule rule, const std::string& file_name) {
  // size() counts bytes, not letters, and the limit itself is allowed. A name of 125 two-byte
  // letters plus ".qevspk" is 250 + 7 = 257 bytes and fails, although it has only 132 characters.
  if (file_name.size() <= kMaxFileNameBytes) {
    return {};
  }
  return rejected(rule, file_name, file_name.size());
}

// The vocabulary checks of a preset that is not blank.
Result<void, MetadataRejection> check_vocabularies(const tolvek::qev::SpeakerPresetInfo& info,
                                                   const tolvek::qev::Config& config) {
  // With several unknown names only the first is reported, in the order brand, family, model.
  if (!contains(config.speaker_brands(), info.speaker_brand())) {
    return rejected(Rule::unknown_brand, text_of(info.speaker_brand()));
  }
  if (!contains(config.speaker_families(), info.speaker_family())) {
    return rejected(Rule::unknown_family, text_of(info.speaker_family()));
  }
  if (!contains(config.speaker_models(), info.speaker_model())) {
    return rejected(Rule::unknown_model, text_of(info.speaker_model()));
  }
  return {};
}

// Preset files are read from the metadata file's own folder and written
// out under these names by convert: a name reaching into another folder
// would pack a file from elsewhere into a bundle that is published.
Result<void, MetadataRejection> check_file_names(const StringList* names) {
  if (names == nullptr) {
    return {};
  }
  for (const auto* name : *names) {
    // Tested on the name as listed, before any device name is derived from it, so the reason
    // quotes what the metadata says.
    if (!is_plain_file_name(name->string_view())) {
      return rejected(Rule::file_name_not_a_file_name, name->str());
    }
    // One listed name yields two names on the device, and both must fit. The extension changes on
    // the way: 248 letters plus ".bin" are 252 bytes as listed but 255 as stored with ".rqspkr".
    for (const std::string& device_file :
         {KeelPresetManager::stored_file_name(name->str()), KeelPresetManager::decrypted_file_name(name->str())}) {
      auto length = within_length(Rule::device_file_too_long, device_file);
      if (!length) {
        return length;
      }
    }
  }
  return {};
}

// The checks of the names that become files and folders, and of the
// devices: all but the vocabularies and the file counts.
Result<void, MetadataRejection> check_names(const tolvek::qev::SpeakerPresetInfo& info,
                                            const tolvek::qev::Config& config, bool vocabularies) {
  // The name becomes the bundle's file name in the preset bank folder.
  if (!is_plain_file_name(info.preset_name()->string_view())) {
    return rejected(Rule::preset_name_not_a_file_name, info.preset_name()->str());
  }
  // The length is measured with the extension, since that is the name written to disk; the preset
  // name alone may have fewer bytes than the limit.
  auto checked = within_length(Rule::bundle_name_too_long, info.preset_name()->str() + kBundleExtension);
  // A length failure is kept in `checked` and skips the vocabularies, so the first reason is the
  // one returned.
  if (checked && vocabularies) {
    checked = check_vocabularies(info, config);
  }
  if (!checked) {
    return checked;
  }
  // Convert makes this folder on the device, the brand and the family
  // coming from the configuration's lists.
  const std::string folder = KeelPresetManager::get_channel_preset_folder_on_device(&info);
  // The vocabularies test membership, not shape: a configured family "Re/ef" is known and still
  // makes a folder name with a slash. That is why the joined name is tested again.
  if (!is_plain_file_name(folder)) {
    return rejected(Rule::device_folder_not_a_file_name, folder);
  }
  // With the brand "Halden Sonic" the prefix "Halden Sonic - " takes 15 bytes, leaving 240 of the
  // 255 for the family.
  checked = within_length(Rule::device_folder_too_long, folder);
  if (!checked) {
    return checked;
  }
  // Absent lists read as empty ones: no devices claimed, no files named.
  if (const auto* devices = info.compatible_devices()) {
    for (const auto* device : *devices) {
      // Runs for blank presets too; being blank lifts the vocabulary checks but not this one.
      if (!contains(config.known_devices(), device)) {
        return rejected(Rule::unknown_device, text_of(device));
      }
    }
  }
  return check_file_names(info.file_names());
}

// A name of the metadata as a reason shows it: escaped, "NONE" when absent.
std::string shown(const std::optional<std::string>& name) { return name ? escaped(*name) : std::string("NONE"); }

// Expects a rejection made by within_length, which fills in both the name and the byte count read
// here.
std::string too_long_text(const char* what, const MetadataRejection& rejection) {
  return fmt::format("{} {} is {} bytes long, more than the {} bytes a file name may have", what,
                     quoted(*rejection.name), rejection.count, kMaxFileNameBytes);
}

}  // namespace

// `info` must not be null, while a null `config` is an ordinary rejection.
Result<void, MetadataRejection> check_metadata(const tolvek::qev::SpeakerPresetInfo* info,
                                               const tolvek::qev::Config* config) {
  if (config == nullptr) {
    return rejected(Rule::no_configuration);
  }
  // Has to come before check_names, which reads the name through this pointer. An empty name is
  // not null and is refused there as no plain file name.
  if (info->preset_name() == nullptr) {
    return rejected(Rule::no_preset_name);
  }
  auto checked = check_names(*info, *config, !info->is_blank_preset());
  if (!checked) {
    return checked;
  }
  const std::size_t file_count = size_of(info->file_names());
  // An absent num_channels reads as 1, so a steering preset with two files and no such field is
  // reported as 2 files for 1 channels.
  if (info->steering() && file_count != info->num_channels()) {
    return rejected(Rule::steering_file_count, std::nullopt, file_count, info->num_channels());
  }
  // Tested after the steering rule, so a preset with both flags passes only with one file and one
  // channel.
  if (info->bridged() && file_count != 1) {
    return rejected(Rule::bridged_file_count, std::nullopt, file_count);
  }
  return {};
}

std::string rejection_text(const MetadataRejection& rejection) {
  // There is no default case: a new Rule needs its own case here, or its text comes out empty.
  switch (rejection.rule) {
    case Rule::no_configuration:
      return "There is no configuration loaded so the preset can't be verified";
    case Rule::no_preset_name:
      return "Couldn't find preset_name field";
    case Rule::preset_name_not_a_file_name:
      return fmt::format("preset_name {} is not a valid file name", quoted(*rejection.name));
    case Rule::bundle_name_too_long:
      return too_long_text("bundle file name", rejection);
    case Rule::unknown_brand:
      return fmt::format("speaker brand {} unknown", shown(rejection.name));
    case Rule::unknown_family:
      return fmt::format("speaker family {} unknown", shown(rejection.name));
    case Rule::unknown_model:
      return fmt::format("speaker model {} unknown", shown(rejection.name));
    case Rule::device_folder_not_a_file_name:
      return fmt::format("device folder name {} is not a valid file name", quoted(*rejection.name));
    case Rule::device_folder_too_long:
      return too_long_text("device folder name", rejection);
    case Rule::unknown_device:
      return fmt::format("compatible device in preset {} unknown/unsupported", shown(rejection.name));
    case Rule::file_name_not_a_file_name:
      return fmt::format("file name {} is not a valid file name", quoted(*rejection.name));
    case Rule::device_file_too_long:
      return too_long_text("device file name", rejection);
    case Rule::steering_file_count:
      return fmt::format("steering preset has {} preset files for {} channels", rejection.count, rejection.channels);
    case Rule::bridged_file_count:
      return fmt::format("bridged preset has {} preset files instead of one", rejection.count);
  }
  return std::string();
}

std::string rejection_log_text(const MetadataRejection& rejection) {
  const bool plain = rejection.rule == Rule::no_configuration || rejection.rule == Rule::no_preset_name;
  return (plain ? std::string() : std::string("ERROR: ")) + rejection_text(rejection);
}

bool verify_speaker_preset_info(const tolvek::qev::SpeakerPresetInfo* info, const tolvek::qev::Config* config) {
  const auto checked = check_metadata(info, config);
  if (!checked) {
    // The text goes in as an argument and not as the format string, so braces in a preset name are
    // logged as they are.
    named_logger("FBW")->error("{}", rejection_log_text(checked.error()));
  }
  return checked.ok();
}

const tolvek::qev::SpeakerPresetInfo* load_speaker_preset_info_json(const FlatBuffersWrapper& context,
                                                                    const std::filesystem::path& path,
                                                                    std::vector<std::uint8_t>& buffer) {
  // The returned root points into `buffer`, which the caller must keep alive and unchanged for as
  // long as the root is used.
  const auto* info =
      context.load_and_verify_json<tolvek::qev::SpeakerPresetInfo>(path_text(path), context.presets_schema, buffer);
  if (info == nullptr) {
    return nullptr;
  }
  if (!verify_speaker_preset_info(info, context.config)) {
    // Comes after the reason logged by verify_speaker_preset_info and tells which file it belongs
    // to, by file name without the folder.
    named_logger("FBW")->error("FlatBuffersWrapper::load_speaker_preset_info_json - ERROR in {}",
                               path_text(path.filename()));
    return nullptr;
  }
  return info;
}
