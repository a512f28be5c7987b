#include "app/name_collisions.h"

#include <algorithm>

#include "core/environment.h"
#include "core/file_io.h"
#include "core/keel_preset_manager.h"
#include "core/name_folding.h"
#include "qev-presets_generated.h"

namespace {

std::string preset_key(const std::string& preset_name) { return "p" + folded_name(preset_name); }
std::string file_key(const std::string& device_file) { return "f" + folded_name(device_file); }

}  // namespace

PresetNames preset_names_of(const tolvek::qev::SpeakerPresetInfo& metadata) {
  PresetNames names;
  names.preset_name = metadata.preset_name() != nullptr ? metadata.preset_name()->str() : std::string();
  const std::string folder = KeelPresetManager::get_channel_preset_folder_on_device(&metadata);
  if (metadata.file_names() != nullptr) {
    for (const auto* entry : *metadata.file_names()) {
      names.device_files.push_back(folder + "/" + KeelPresetManager::stored_file_name(entry->str()));
    }
  }
  return names;
}

std::string clash_text(const std::string& preset, const NameClash& clash) {
  const std::string tail = " are one name on file systems that ignore letter case or Unicode normalisation (Windows, macOS)";
  if (clash.is_preset_name) {
    return "the preset name " + ::quoted(clash.name) + " and the preset " + ::quoted(clash.other_name) + tail;
  }
  if (clash.name == clash.other_name) {
    return "the presets " + ::quoted(preset) + " and " + ::quoted(clash.other_preset) + " both have the device file " +
           ::quoted(clash.name);
  }
  if (clash.other_preset == preset) {
    return "the device files " + ::quoted(clash.name) + " and " + ::quoted(clash.other_name) + " of the preset " +
           ::quoted(preset) + tail;
  }
  return "the device file " + ::quoted(clash.name) + " of the preset " + ::quoted(preset) + " and " +
         ::quoted(clash.other_name) + " of the preset " + ::quoted(clash.other_preset) + tail;
}

std::vector<NameClash> BankNames::clashes(const PresetNames& preset) const {
  std::vector<NameClash> found;
  const auto others = [&](const std::string& key, const std::string& name, bool is_preset_name) {
    const auto held = by_fold_.find(key);
    if (held == by_fold_.end()) {
      return;
    }
    for (const Holder& holder : held->second) {
      if (holder.preset != preset.preset_name) {
        found.push_back({is_preset_name, name, holder.preset, holder.name});
      }
    }
  };
  others(preset_key(preset.preset_name), preset.preset_name, true);
  std::vector<std::string> own_keys;
  for (const std::string& file : preset.device_files) {
    const std::string key = file_key(file);
    others(key, file, false);
    const auto own = std::find(own_keys.begin(), own_keys.end(), key);
    if (own != own_keys.end()) {
      found.push_back({false, file, preset.preset_name, preset.device_files[own - own_keys.begin()]});
    }
    own_keys.push_back(key);
  }
  return found;
}

void BankNames::add(const PresetNames& preset) {
  auto& keys = keys_of_[preset.preset_name];
  for (const std::string& key : keys) {
    auto& holders = by_fold_[key];
    holders.erase(std::remove_if(holders.begin(), holders.end(),
                                 [&](const Holder& holder) { return holder.preset == preset.preset_name; }),
                  holders.end());
  }
  keys.clear();
  const auto hold = [&](std::string key, const std::string& name) {
    by_fold_[key].push_back({preset.preset_name, name});
    keys.push_back(std::move(key));
  };
  hold(preset_key(preset.preset_name), preset.preset_name);
  for (const std::string& file : preset.device_files) {
    hold(file_key(file), file);
  }
}
