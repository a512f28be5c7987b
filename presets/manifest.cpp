// The preset bank manifest: one entry per preset with its version time
// stamp, kept as a binary FlatBuffer and a strict-JSON copy beside it.

#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <flatbuffers/idl.h>
#include <spdlog/spdlog.h>

#include "core/environment.h"
#include "core/file_io.h"
#include "core/flatbuffers_wrapper.h"
#include "core/logging.h"
#include "qev-presets_generated.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kManifestJsonSuffix = ".json";

std::uint64_t current_timestamp() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// Copies the manifest that could not be read to an unused sibling name, so
// that replacing it loses nothing. Returns false when no copy could be made.
bool keep_unreadable_manifest(const fs::path& manifest_path) {
  const fs::path copy = unused_sibling_path(manifest_path);
  std::error_code error;
  fs::copy_file(manifest_path, copy, fs::copy_options::none, error);
  if (error) {
    named_logger("FBW")->error(
        "FlatBuffersWrapper::update_manifest - ERROR: could not keep a copy of the unreadable manifest {} as {} "
        "({}); the manifest is left as it is",
        narrow(manifest_path), narrow(copy), error.message());
    return false;
  }
  named_logger("FBW")->error("FlatBuffersWrapper::update_manifest - ERROR: kept the unreadable manifest as {}",
                             narrow(copy));
  return true;
}

}  // namespace

std::unique_ptr<tolvek::qev::SpeakerPresetManifestT> FlatBuffersWrapper::load_manifest(
    const std::string& path) const {
  std::vector<std::uint8_t> bytes;
  if (!load_binary_file(path, bytes)) {
    named_logger("FBW")->error("Error loading manifest file: {}", path);
    return nullptr;
  }
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  if (!verifier.VerifyBuffer<tolvek::qev::SpeakerPresetManifest>(nullptr)) {
    named_logger("FBW")->error("Error verifying manifest file: {}", path);
    return nullptr;
  }
  return std::unique_ptr<tolvek::qev::SpeakerPresetManifestT>(
      flatbuffers::GetRoot<tolvek::qev::SpeakerPresetManifest>(bytes.data())->UnPack());
}

void FlatBuffersWrapper::update_manifest(const std::string& output_folder,
                                         const tolvek::qev::SpeakerPresetInfo* metadata,
                                         std::uint32_t creation_timestamp) const {
  const fs::path manifest_path = fs::path(output_folder) / kManifestFileName;

  tolvek::qev::SpeakerPresetManifestT previous;
  // Throws for errors other than "not found".
  if (fs::exists(manifest_path)) {
    if (auto loaded = load_manifest(narrow(manifest_path))) {
      previous = std::move(*loaded);
    } else if (!keep_unreadable_manifest(manifest_path)) {
      return;
    }
  }

  const std::string preset_name = metadata->preset_name()->str();
  tolvek::qev::SpeakerPresetManifestT manifest;
  for (auto& entry : previous.speaker_presets) {
    if (entry && entry->preset_name != preset_name) {
      manifest.speaker_presets.push_back(std::move(entry));
    }
  }
  auto entry = std::make_unique<tolvek::qev::SpeakerPresetVersionT>();
  entry->preset_name = preset_name;
  // The version the metadata file gave wins over the bundle's creation time.
  const auto& own_timestamp = metadata->version_timestamp();
  entry->version_timestamp = own_timestamp.has_value() ? own_timestamp.value() : creation_timestamp;
  manifest.speaker_presets.push_back(std::move(entry));
  manifest.version_timestamp = current_timestamp();

  save_manifest(manifest);
}

bool FlatBuffersWrapper::save_manifest(const tolvek::qev::SpeakerPresetManifestT& manifest) const {
  const std::string folder = get_env_or_default("PRESET_FOLDER_PATH", kDefaultPresetFolder) + "/";
  const fs::path manifest_path = fs::path(folder) / kManifestFileName;
  const fs::path json_path = fs::path(folder + kManifestFileName + kManifestJsonSuffix);

  flatbuffers::Parser parser;
  parser.opts.strict_json = true;
  parser.Deserialize(presets_schema);
  parser.SetRootType("tolvek.qev.SpeakerPresetManifest");

  flatbuffers::FlatBufferBuilder& builder = parser.builder_;
  builder.Finish(tolvek::qev::SpeakerPresetManifest::Pack(builder, &manifest));

  // Both files are written beside their targets and renamed over them, so
  // a failed write leaves the former manifest whole.
  const std::string_view bytes(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
  const bool written = write_file_atomically(manifest_path, bytes, FileMode::binary);
  if (!written) {
    named_logger("FBW")->error("FlatBuffersWrapper::save_manifest - ERROR: failed to write {}", narrow(manifest_path));
  }

  std::string text;
  const char* error = flatbuffers::GenText(parser, builder.GetBufferPointer(), &text);
  if (error != nullptr || !write_file_atomically(json_path, text, FileMode::text)) {
    named_logger("FBW")->error("FlatBuffersWrapper::save_manifest - ERROR: failed to write {}", narrow(json_path));
  }
  return written;
}
