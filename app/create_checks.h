#pragma once
// The checks of a create run that look beyond one metadata file: every
// preset file decrypts with the pass phrase setting (convert would end its
// run at one that does not), one `preset_name` is bundled once per run, and
// names that would be one file on Windows or macOS with another of the bank
// are warned about once the run's bundles are written. Rejections and
// warnings are logged on "FBW".

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "app/name_collisions.h"
#include "convert/preset_decryptor.h"
#include "core/reporter.h"

namespace tolvek::qev {
struct SpeakerPresetInfo;
struct SpeakerPresetBundleT;
}  // namespace tolvek::qev

// Drops the reporter's lines: the decryptor logs OpenSSL's error queue
// itself, and create's console shows log lines only.
class SilentReporter : public Reporter {
 public:
  void progress(std::string_view) override {}
  void problem(std::string_view) override {}
};

class CreateChecks {
 public:
  // Knows the names of the presets that the manifest in `bank_folder` lists
  // (from their bundles; a missing or unreadable bundle gives its preset
  // name alone). Decrypts with `pass_phrase`.
  CreateChecks(const std::filesystem::path& bank_folder, std::string pass_phrase);
  CreateChecks(const CreateChecks&) = delete;
  CreateChecks& operator=(const CreateChecks&) = delete;

  // A BundleCheck: false, after an error line, when the preset name was
  // bundled before in this run (the line names both metadata files) or a
  // preset file does not decrypt (the line names the file, the metadata and
  // QEV_PRESET_PASSPHRASE). Otherwise true.
  bool check(const tolvek::qev::SpeakerPresetInfo& metadata, const tolvek::qev::SpeakerPresetBundleT& bundle,
             const std::string& source);
  // Records the preset last accepted by `check` as bundled by this run.
  void bundled();
  // Logs a warning for each name of a preset bundled by this run that is
  // one file on Windows or macOS with another name of the bank, or a
  // device file that other presets have too: one line per such name,
  // naming the metadata file of the preset that made the clash.
  void warn_about_name_clashes() const;

 private:
  SilentReporter reporter_;
  PresetDecryptor decryptor_;
  BankNames names_;
  std::unordered_map<std::string, std::string> sources_;  // preset_name => its metadata in this run
  std::optional<PresetNames> accepted_;
  std::string accepted_source_;
};
