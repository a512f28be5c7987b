#pragma once
// The file names of a preset bank: the manifest that lists its presets and
// the extension of its bundles, as create writes them, download fetches
// them and convert finds them; the bank folder's default, and where the
// bank lies in the folder a user names.

#include <filesystem>

// Default of PRESET_FOLDER_PATH, the preset bank folder, relative to the
// working directory.
inline constexpr const char* kDefaultPresetFolder = "../../../qev-shared/preset-bank/";
inline constexpr const char* kManifestFileName = "qev-preset-bank-manifest.bin";
// A bundle is its preset's name with this extension.
inline constexpr const char* kBundleExtension = ".qevspk";
// The name of the folder that create keeps a bank in.
inline constexpr const char* kPresetBankFolderName = "preset-bank";

// The bank folder of the folder `given`: `given` itself when its last
// component is exactly "preset-bank" (case-sensitive), otherwise its
// subfolder "preset-bank". Looks at nothing on disk.
//   "bank/preset-bank" => "bank/preset-bank"    "bank"  => "bank/preset-bank"
//   "bank/Preset-Bank" => "bank/Preset-Bank/preset-bank"
//   "bank/"            => "bank/preset-bank" (the last component is empty)
inline std::filesystem::path preset_bank_folder_of(const std::filesystem::path& given) {
  if (given.filename() == std::filesystem::path(kPresetBankFolderName)) {
    return given;
  }
  return given / kPresetBankFolderName;
}
