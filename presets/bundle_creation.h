#pragma once
// Bundle creation: one metadata file and the preset files beside it become a
// .qevspk bundle in the output folder, which is then recorded in the
// manifest through `manifest`. Failures are logged on "FBW".

#include <filesystem>
#include <functional>
#include <string>

class FlatBuffersWrapper;
class ManifestWriter;
namespace tolvek::qev {
struct SpeakerPresetInfo;
struct SpeakerPresetBundleT;
}  // namespace tolvek::qev

// A look at a bundle once its preset files are read and before it is
// written: its metadata as parsed, the bundle with the files, and the text
// that names the metadata in log lines. False rejects the metadata file
// (the check has logged why) and nothing is written.
using BundleCheck = std::function<bool(const tolvek::qev::SpeakerPresetInfo& metadata,
                                       const tolvek::qev::SpeakerPresetBundleT& bundle, const std::string& source)>;

// Builds the bundle of one metadata file into `output_folder` and records
// it in the manifest, after `check` (when given) accepted it. Returns true
// when the bundle was written and listed.
bool create_preset_bundle(const FlatBuffersWrapper& context, ManifestWriter& manifest,
                          const std::filesystem::path& metadata_path, const std::string& output_folder,
                          const BundleCheck& check = nullptr);
// The same for metadata already loaded, with its preset files read from
// `input_folder`. Returns false for no metadata.
bool build_preset_bundle(const FlatBuffersWrapper& context, ManifestWriter& manifest, const std::string& input_folder,
                         const std::string& output_folder, const tolvek::qev::SpeakerPresetInfo* metadata);
