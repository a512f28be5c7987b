// Manifest bytes from the network through loading.
//
// A manifest that loads must survive the way back: save_manifest packs it
// into the preset bank folder, and that file must load to the same entries
// (names and time stamps, in order) and the same manifest time stamp. When
// the readable JSON copy was written too, it must parse against the preset
// schema to the same entries.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <flatbuffers/idl.h>
#include <flatbuffers/util.h>

#include "core/bank_names.h"
#include "core/environment.h"
#include "core/flatbuffers_wrapper.h"
#include "core/manifest_file.h"
#include "fuzz/fuzz_support.h"
#include "presets/manifest.h"
#include "qev-presets_generated.h"

namespace fs = std::filesystem;
using tolvek::qev::SpeakerPresetManifest;
using tolvek::qev::SpeakerPresetManifestT;

namespace {

using Entries = std::vector<std::pair<std::string, std::uint64_t>>;

Entries entries_of(const SpeakerPresetManifestT& manifest) {
  Entries entries;
  for (const auto& entry : manifest.speaker_presets) {
    if (!entry) fuzz_support::fail("a loaded manifest holds an empty entry");
    entries.emplace_back(entry->preset_name, entry->version_timestamp);
  }
  return entries;
}

// The manifest that the JSON copy at `path` describes; fails the target when
// the copy does not parse or verify.
std::unique_ptr<SpeakerPresetManifestT> parse_json_copy(const FlatBuffersWrapper& context, const fs::path& path) {
  std::string text;
  if (!flatbuffers::LoadFile(path.c_str(), false, &text)) fuzz_support::fail("the JSON copy cannot be read");
  flatbuffers::Parser parser;
  if (!parser.Deserialize(context.presets_schema) || !parser.SetRootType("tolvek.qev.SpeakerPresetManifest")) {
    fuzz_support::fail("the preset schema does not load");
  }
  if (!parser.Parse(text.c_str())) fuzz_support::fail("the JSON copy does not parse: " + parser.error_);
  flatbuffers::Verifier verifier(parser.builder_.GetBufferPointer(), parser.builder_.GetSize());
  if (!verifier.VerifyBuffer<SpeakerPresetManifest>(nullptr)) fuzz_support::fail("the JSON copy does not verify");
  return std::unique_ptr<SpeakerPresetManifestT>(
      flatbuffers::GetRoot<SpeakerPresetManifest>(parser.builder_.GetBufferPointer())->UnPack());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::core_context();  // loggers as in a real run, then silenced
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FlatBuffersWrapper& context = fuzz_support::core_context();
  // Kept across inputs like create keeps it across bundles.
  static ManifestWriter writer(context);
  const fs::path input = fuzz_support::scratch_folder() / "input-manifest.bin";
  const fs::path bank = fuzz_support::scratch_folder() / "bank";
  const fs::path saved = bank / kManifestFileName;
  const fs::path json_copy = bank / (std::string(kManifestFileName) + ".json");

  fuzz_support::write_bytes(input, data, size);
  const auto loaded = load_manifest(path_text(input));
  if (!loaded) return 0;

  fuzz_support::recreate_folder(bank);
  if (!writer.save_manifest(path_text(bank), *loaded)) fuzz_support::fail("a loaded manifest could not be saved");
  const auto reloaded = load_manifest(path_text(saved));
  if (!reloaded) fuzz_support::fail("the saved manifest does not load");
  if (entries_of(*reloaded) != entries_of(*loaded) || reloaded->version_timestamp != loaded->version_timestamp) {
    fuzz_support::fail("the saved manifest loads to other entries");
  }
  // The copy is left out, and logged, when a name is not UTF-8 text.
  if (fs::exists(json_copy)) {
    const auto from_json = parse_json_copy(context, json_copy);
    if (entries_of(*from_json) != entries_of(*loaded) || from_json->version_timestamp != loaded->version_timestamp) {
      fuzz_support::fail("the JSON copy describes other entries");
    }
  }
  return 0;
}
