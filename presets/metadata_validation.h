#pragma once
// Preset metadata: a metadata JSON file parsed against the preset schema and
// checked against the configuration's vocabularies and file count rules.
// Rejections are logged on "FBW".

#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

class FlatBuffersWrapper;
namespace tolvek::qev {
struct Config;
struct SpeakerPresetInfo;
}  // namespace tolvek::qev

// Parses, verifies and validates a metadata file with the context's preset
// schema and configuration. Returns the root inside `buffer`, or nullptr
// after logging the reason.
const tolvek::qev::SpeakerPresetInfo* load_speaker_preset_info_json(const FlatBuffersWrapper& context,
                                                                    const std::filesystem::path& path,
                                                                    std::vector<std::uint8_t>& buffer);

// Why metadata fails the configuration: the rule it breaks and the names
// and numbers that rule concerns, as the metadata has them (unescaped).
struct MetadataRejection {
  enum class Rule {
    no_configuration,
    no_preset_name,
    preset_name_not_a_file_name,   // name: the preset name
    bundle_name_too_long,          // name: the bundle's file name; count: its bytes
    unknown_brand,                 // name: the brand (nullopt: none)
    unknown_family,                // name: the family (nullopt: none)
    unknown_model,                 // name: the model (nullopt: none)
    device_folder_not_a_file_name, // name: the device folder
    device_folder_too_long,        // name: the device folder; count: its bytes
    unknown_device,                // name: the device (nullopt: none)
    file_name_not_a_file_name,     // name: the file name
    device_file_too_long,          // name: the device file; count: its bytes
    steering_file_count,           // count: the files; channels: the channels
    bridged_file_count,            // count: the files
  };
  Rule rule;
  std::optional<std::string> name;
  std::size_t count = 0;
  std::size_t channels = 0;
};

// Whether metadata passes the configuration's vocabularies, the file name
// rules and the file count rules; the first reason it fails otherwise.
// The file name rules: the preset name, the device folder name and every
// channel file name are plain file names (is_plain_file_name), and the
// bundle file, the device folder and the device files (".rqspkr", ".json")
// have names of at most kMaxFileNameBytes bytes.
Result<void, MetadataRejection> check_metadata(const tolvek::qev::SpeakerPresetInfo* info,
                                               const tolvek::qev::Config* config);

// The reason as a person reads it, names escaped:
//   unknown brand "Acme" => "speaker brand Acme unknown"
//   a 300-byte family    => "device folder name \"Halden Sonic - xx...x\" is 315 bytes long, more than
//                            the 255 bytes a file name may have"
std::string rejection_text(const MetadataRejection& rejection);

// The reason as create logs it: rejection_text, after "ERROR: " for every
// rule but the first two.
//   unknown brand "Acme" => "ERROR: speaker brand Acme unknown"
//   no configuration     => "There is no configuration loaded so the preset can't be verified"
std::string rejection_log_text(const MetadataRejection& rejection);

// Checks metadata against the configuration's vocabularies and the file
// count rules. Logs the first reason for a rejection on "FBW".
bool verify_speaker_preset_info(const tolvek::qev::SpeakerPresetInfo* info, const tolvek::qev::Config* config);
