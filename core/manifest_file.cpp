#include "core/manifest_file.h"

#include <flatbuffers/flatbuffers.h>
#include <spdlog/spdlog.h>

#include "core/file_io.h"
#include "core/logging.h"
#include "qev-presets_generated.h"

using tolvek::qev::SpeakerPresetManifest;

const SpeakerPresetManifest* read_verified_manifest(const std::string& path, std::vector<std::uint8_t>& bytes) {
  if (!load_binary_file(path, bytes)) {
    named_logger("FBW")->error("Error loading manifest file: {}", path);
    return nullptr;
  }
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  // The null identifier means no file identifier is checked, only the structure.
  if (!verifier.VerifyBuffer<SpeakerPresetManifest>(nullptr)) {
    named_logger("FBW")->error("Error verifying manifest file: {}", path);
    return nullptr;
  }
  // Nothing is copied: resizing or destroying `bytes` invalidates the pointer.
  return flatbuffers::GetRoot<SpeakerPresetManifest>(bytes.data());
}

std::unique_ptr<tolvek::qev::SpeakerPresetManifestT> load_manifest(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  const SpeakerPresetManifest* manifest = read_verified_manifest(path, bytes);
  if (manifest == nullptr) {
    return nullptr;
  }
  // UnPack copies the data, so the result outlives the local `bytes`.
  return std::unique_ptr<tolvek::qev::SpeakerPresetManifestT>(manifest->UnPack());
}

std::unique_ptr<tolvek::qev::SpeakerPresetManifestT> unpack_manifest(std::string_view bytes) {
  flatbuffers::Verifier verifier(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (!verifier.VerifyBuffer<SpeakerPresetManifest>(nullptr)) {
    return nullptr;
  }
  return std::unique_ptr<tolvek::qev::SpeakerPresetManifestT>(
      flatbuffers::GetRoot<SpeakerPresetManifest>(bytes.data())->UnPack());
}
