// Bundle creation: one metadata file and the preset files beside it become a
// .qevspk bundle in the output folder, which is then recorded in the manifest.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <flatbuffers/flatbuffers.h>
#include <spdlog/spdlog.h>

#include "core/builder_pool.h"
#include "core/environment.h"
#include "core/file_io.h"
#include "core/flatbuffers_wrapper.h"
#include "core/logging.h"
#include "qev-presets_generated.h"

namespace fs = std::filesystem;

namespace {

// Seconds since 1970-01-01 00:00 UTC, cut to an unsigned 32-bit count.
std::uint32_t creation_timestamp() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

}  // namespace

bool FlatBuffersWrapper::create_preset_bundle(const fs::path& metadata_path, const std::string& output_folder) {
  std::vector<std::uint8_t> buffer;
  const auto* metadata = load_speaker_preset_info_json(metadata_path, buffer);
  if (metadata == nullptr) {
    named_logger("FBW")->info("File {} is not valid speaker preset metadata. Skipping.",
                              narrow(metadata_path.filename()));
    return false;
  }
  return build_preset_bundle(narrow(metadata_path.parent_path()), output_folder, metadata);
}

bool FlatBuffersWrapper::build_preset_bundle(const std::string& input_folder, const std::string& output_folder,
                                             const tolvek::qev::SpeakerPresetInfo* metadata) {
  if (metadata == nullptr) {
    return false;
  }
  const std::string preset_name = metadata->preset_name()->str();
  const std::string bundle_path = narrow(fs::path(output_folder) / (preset_name + kBundleExtension));

  tolvek::qev::SpeakerPresetBundleT bundle;
  bundle.metadata.reset(metadata->UnPack());
  for (const std::string& name : bundle.metadata->file_names) {
    const fs::path file_path = fs::path(input_folder) / name;
    bundle.files.push_back(std::make_unique<tolvek::qev::SpeakerPresetFileT>());
    // Throws for errors other than "not found" (a denied access, say).
    if (!fs::exists(file_path)) {
      named_logger("FBW")->error("Input preset file {} not found in {}.", name, input_folder);
      return false;
    }
    if (!load_binary_file(narrow(file_path), bundle.files.back()->data)) {
      named_logger("FBW")->error(
          "Failed to create preset bundle: {}. Input preset files expected alongside metadata json.", preset_name);
      return false;
    }
  }

  const std::uint32_t timestamp = creation_timestamp();
  bundle.metadata->version_timestamp = timestamp;

  bool written = false;
  {
    PooledBuilder pooled(builder_pool);
    BuilderPool::Builder& builder = *pooled;
    builder.Finish(tolvek::qev::SpeakerPresetBundle::Pack(builder, &bundle));
    const std::string_view bytes(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
    // Written beside the target and renamed over it, so a bundle of an
    // earlier run is either replaced whole or left as it was.
    written = write_file_atomically(bundle_path, bytes, FileMode::binary);
  }
  if (!written) {
    named_logger("FBW")->error("FlatBuffersWrapper::build_preset_bundle - ERROR: failed to write {}", bundle_path);
    return false;
  }
  named_logger("FBW")->info("Successfully created preset bundle: {}", bundle_path);
  update_manifest(output_folder, metadata, timestamp);
  return true;
}
