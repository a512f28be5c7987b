#pragma once
// Reading the preset bank manifest file: the binary FlatBuffer that lists
// every preset of a bank with its version time stamp. Both the manifest
// writer (presets/) and the download (cloud/) read it; failures are logged
// on "FBW" ("Error loading manifest file: ", "Error verifying manifest
// file: " and the path).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvek::qev {
struct SpeakerPresetManifest;
struct SpeakerPresetManifestT;
}  // namespace tolvek::qev

// Reads the manifest at `path` into `bytes` and verifies it. Returns its
// root inside `bytes`, or nullptr after logging why.
const tolvek::qev::SpeakerPresetManifest* read_verified_manifest(const std::string& path,
                                                                 std::vector<std::uint8_t>& bytes);

// The object form of the manifest at `path`, or nullptr after logging why.
std::unique_ptr<tolvek::qev::SpeakerPresetManifestT> load_manifest(const std::string& path);

// The object form of a manifest's bytes, or nullptr (nothing logged) when
// they are not a manifest.
std::unique_ptr<tolvek::qev::SpeakerPresetManifestT> unpack_manifest(std::string_view bytes);
