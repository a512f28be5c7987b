#pragma once
// Preset metadata: a metadata JSON file parsed against the preset schema and
// checked against the configuration's vocabularies and file count rules.
// Rejections are logged on "FBW".

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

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

// The first reason why metadata fails the configuration's vocabularies, the
// file name rules or the file count rules, or an empty text when it passes.
// The file name rules: the preset name, the device folder name and every
// channel file name are plain file names (is_plain_file_name), and the
// bundle file, the device folder and the device files (".rqspkr", ".json")
// have names of at most kMaxFileNameBytes bytes.
//   unknown brand "Acme" => "ERROR: speaker brand Acme unknown"
//   a 300-byte family    => "ERROR: device folder name \"Halden Sonic - xx...x\" is 315 bytes long, more than
//                            the 255 bytes a file name may have"
std::string metadata_rejection(const tolvek::qev::SpeakerPresetInfo* info, const tolvek::qev::Config* config);

// Checks metadata against the configuration's vocabularies and the file
// count rules. Logs the first reason for a rejection on "FBW".
bool verify_speaker_preset_info(const tolvek::qev::SpeakerPresetInfo* info, const tolvek::qev::Config* config);
