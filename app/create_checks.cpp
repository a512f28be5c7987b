/*
 * Vets each preset of a create run before it is bundled and remembers those that were. The
 * constructor loads the names already in the bank; then, per metadata file, `check` accepts or
 * rejects and `bundled` records the accepted preset. The warnings come last, when `names_` holds
 * the bank and the run together.
 */
#include "app/create_checks.h"

#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "core/bank_names.h"
#include "core/bundle_reader.h"
#include "core/environment.h"
#include "core/file_io.h"
#include "core/flatbuffers_wrapper.h"
#include "core/logging.h"
#include "core/manifest_file.h"
#include "presets/manifest_json.h"
#include "qev-presets_generated.h"

namespace fs = std::filesystem;

namespace {

// The names of the preset `preset_name` from its bundle in `bank_folder`;
// its preset name alone when the bundle is missing or does not verify.
PresetNames names_from_bundle(const fs::path& bank_folder, const std::string& preset_name) {
  const fs::path path = bank_folder / path_of(preset_name + kBundleExtension);
  std::error_code error;
  if (!fs::is_regular_file(path, error)) {
    return PresetNames{preset_name, {}};
  }
  const auto bundle = read_bundle(path);
  if (!bundle) {
    // Running out of memory says nothing about the bundle, so it ends the run instead of passing
    // for an unreadable file.
    if (bundle.error().fault == BundleFault::out_of_memory) {
      throw std::bad_alloc();
    }
    log_bundle_read_failure(bundle.error());
    return PresetNames{preset_name, {}};
  }
  PresetNames names = preset_names_of(bundle->metadata());
  // The name listed in the manifest wins over the one in the bundle's metadata.
  names.preset_name = preset_name;
  return names;
}

}  // namespace

CreateChecks::CreateChecks(const fs::path& bank_folder, std::string pass_phrase)
    : decryptor_(std::move(pass_phrase), reporter_) {
  const fs::path manifest_path = bank_folder / kManifestFileName;
  std::error_code error;
  if (!fs::exists(manifest_path, error)) {
    return;
  }
  // Must outlive the loop below: the manifest is read in place from this buffer.
  std::vector<std::uint8_t> bytes;
  const auto* manifest = read_verified_manifest(path_text(manifest_path), bytes);
  if (manifest == nullptr || manifest->speaker_presets() == nullptr) {
    return;
  }
  for (const auto* entry : *manifest->speaker_presets()) {
    names_.add(names_from_bundle(bank_folder, std::string(name_of(*entry))));
  }
}

bool CreateChecks::check(const tolvek::qev::SpeakerPresetInfo& metadata,
                         const tolvek::qev::SpeakerPresetBundleT& bundle, const std::string& source) {
  const auto log = named_logger("FBW");
  // Cleared first, so that after a rejection `bundled` cannot record the preset accepted before
  // it.
  accepted_.reset();
  const std::string& preset_name = bundle.metadata->preset_name;
  const auto earlier = sources_.find(preset_name);
  if (earlier != sources_.end()) {
    log->error(
        "FlatBuffersWrapper::create_preset_bundle - ERROR in {}: its preset_name {} was bundled from {} in this run "
        "already. Skipping.",
        source, ::quoted(preset_name), earlier->second);
    return false;
  }
  for (std::size_t i = 0; i < bundle.files.size(); ++i) {
    const auto& data = bundle.files[i]->data;
    try {
      // The decrypted text is dropped; only whether the call throws matters. std::bad_alloc is no
      // runtime_error and passes through.
      decryptor_.decrypt(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    } catch (const std::runtime_error& failure) {
      log->error("FlatBuffersWrapper::create_preset_bundle - ERROR in {}: the {}. Skipping.", source,
                 undecryptable_file_text(::quoted(bundle.metadata->file_names[i]), failure.what()));
      return false;
    }
  }
  accepted_ = preset_names_of(metadata);
  accepted_source_ = source;
  return true;
}

void CreateChecks::warn_about_name_clashes() const {
  const auto log = named_logger("FBW");
  for (const NameClash& clash : names_.clashes()) {
    // Presets of the bank are held before those of this run, so a clash
    // that one of this run's presets is in was made by one of them.
    const auto source = sources_.find(clash.names.back().preset);
    // A clash whose last preset was not bundled in this run has no source here and stays
    // unreported.
    if (source != sources_.end()) {
      log->warn("FlatBuffersWrapper::create_preset_bundle - WARNING in {}: {}.", source->second, clash_text(clash));
    }
  }
}

void CreateChecks::bundled() {
  if (accepted_) {
    // Recorded here and not in `check`, so a preset whose bundle could not be written does not
    // block a later metadata file of the same name.
    sources_[accepted_->preset_name] = accepted_source_;
    names_.add(*accepted_);
    accepted_.reset();
  }
}
