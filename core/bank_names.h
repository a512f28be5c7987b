#pragma once
// The file names of a preset bank: the manifest that lists its presets and
// the extension of its bundles, as create writes them, download fetches
// them and convert finds them; and the bank folder's default.

// Default of PRESET_FOLDER_PATH, the preset bank folder, relative to the
// working directory.
inline constexpr const char* kDefaultPresetFolder = "../../../qev-shared/preset-bank/";
inline constexpr const char* kManifestFileName = "qev-preset-bank-manifest.bin";
// A bundle is its preset's name with this extension.
inline constexpr const char* kBundleExtension = ".qevspk";
