#pragma once
// Test-only fixture of the preset authoring tests: a scratch folder as the
// working directory and configuration folder (no config.json, so the
// built-in configuration is used), a preset bank folder that is the
// context's, a core context, and writers for metadata files with their
// preset files.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/bank_names.h"
#include "core/environment.h"
#include "core/flatbuffers_wrapper.h"
#include "core/manifest_file.h"
#include "core/test_support.h"
#include "presets/bundle_creation.h"
#include "presets/manifest.h"
#include "presets/metadata_validation.h"
#include "qev-presets_generated.h"

namespace preset_testing {

namespace fs = std::filesystem;

// Metadata JSON of a known speaker; `extra` holds further "key": value pairs.
inline std::string metadata_json(const std::string& preset_name, const std::vector<std::string>& file_names,
                                 const std::string& extra = "") {
  std::string names;
  for (const auto& name : file_names) {
    names += (names.empty() ? "\"" : ", \"") + name + "\"";
  }
  return R"({ "preset_name": ")" + preset_name +
         R"(", "speaker_brand": "Halden Sonic", "speaker_family": "Reef", "speaker_model": "Reef 12",)"
         R"( "compatible_devices": ["KEEL4 Rack"], "file_names": [)" +
         names + "]" + (extra.empty() ? "" : ", " + extra) + " }";
}

class PresetBankTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir;
  testing_support::ScopedCwd cwd{dir.path()};
  fs::path bank = make_folder("bank");
  FlatBuffersWrapper context{folders_of(dir.path(), bank), false};
  // One writer for the test, as create keeps one for its run.
  ManifestWriter writer{context};

  // The configuration folder `config` and the preset bank folder `bank`.
  static ContextFolders folders_of(const fs::path& config, const fs::path& bank) {
    ContextFolders folders;
    folders.config_folder = path_text(config);
    folders.preset_folder = path_text(bank);
    return folders;
  }

  fs::path make_folder(const std::string& name) {
    const fs::path folder = dir.path() / name;
    fs::create_directories(folder);
    return folder;
  }

  // Writes `<folder>/<preset_name>.json` and one preset file per name, whose
  // content is the file name followed by a few bytes that text handling
  // would spoil.
  fs::path write_preset(const fs::path& folder, const std::string& preset_name,
                        const std::vector<std::string>& file_names, const std::string& extra = "") {
    for (const auto& name : file_names) {
      testing_support::write_file(folder / name, preset_file_content(name));
    }
    const fs::path metadata = folder / (preset_name + ".json");
    testing_support::write_file(metadata, metadata_json(preset_name, file_names, extra));
    return metadata;
  }

  static std::string preset_file_content(const std::string& name) { return name + std::string("\0\xff\r\n\x1a", 5); }

  bool create(const fs::path& metadata) { return create_preset_bundle(context, writer, metadata, path_text(bank)); }

  fs::path bundle_path(const std::string& preset_name) const { return bank / (preset_name + kBundleExtension); }
  fs::path manifest_path() const { return bank / kManifestFileName; }

  // The names and time stamps of the bank's manifest, in file order.
  std::vector<std::pair<std::string, std::uint64_t>> manifest_entries() const {
    std::vector<std::pair<std::string, std::uint64_t>> entries;
    const auto manifest = load_manifest(path_text(manifest_path()));
    EXPECT_NE(manifest, nullptr);
    if (manifest) {
      for (const auto& entry : manifest->speaker_presets) {
        entries.emplace_back(entry->preset_name, entry->version_timestamp);
      }
    }
    return entries;
  }
};

// Seconds since 1970 now, for bracketing creation time stamps.
inline std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace preset_testing
