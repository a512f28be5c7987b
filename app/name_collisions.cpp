/*
 * Finds the names in a preset bank that would fall together as one file, and words each such clash
 * as a line of text. preset_names_of turns a preset's metadata into its names, BankNames::add
 * files each name under its folded form, clashes() turns every fold with two or more holders into
 * clashes, and clash_text writes one of them out. The two maps of BankNames must stay in step:
 * keys_of_ is how add finds a preset's old names when the preset is added again.
 */
#include "app/name_collisions.h"

#include <algorithm>
#include <utility>

#include "core/environment.h"
#include "core/file_io.h"
#include "core/keel_preset_manager.h"
#include "core/name_folding.h"
#include "qev-presets_generated.h"

namespace {

// The leading letter keeps a preset name and a device file that fold alike from counting as a
// clash. clashes() reads it back to tell the two kinds apart.
std::string preset_key(const std::string& preset_name) { return "p" + folded_name(preset_name); }
std::string file_key(const std::string& device_file) { return "f" + folded_name(device_file); }

// `items` (the last name's first) joined with ", " and a closing " and ",
// at most kNamesShown of them and then "and <count> more".
//   {"a", "b", "c"} => "a, b and c"
std::string listed(const std::vector<std::string>& items) {
  const std::size_t shown = std::min(items.size(), kNamesShown);
  std::string text;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) {
      // The closing " and " is used only when nothing is left out; otherwise it belongs to the
      // count. Seven items give "a, b, c, d, e and 2 more".
      text += (i + 1 == shown && shown == items.size()) ? " and " : ", ";
    }
    text += items[i];
  }
  if (shown < items.size()) {
    text += " and " + std::to_string(items.size() - shown) + " more";
  }
  return text;
}

// The names of `clash`, its last one first, each made into a text by `text_of`.
template <typename TextOf>
std::vector<std::string> texts_of(const NameClash& clash, TextOf text_of) {
  std::vector<std::string> texts;
  texts.reserve(clash.names.size());
  // The name that made the clash leads: A, B, C become C, A, B. back() needs at least one name;
  // clashes() gives two or more.
  texts.push_back(text_of(clash.names.back()));
  for (std::size_t i = 0; i + 1 < clash.names.size(); ++i) {
    texts.push_back(text_of(clash.names[i]));
  }
  return texts;
}

}  // namespace

PresetNames preset_names_of(const tolvek::qev::SpeakerPresetInfo& metadata) {
  PresetNames names;
  // Missing metadata fields are no error: without a name the text is empty, and without file names
  // there are no device files.
  names.preset_name = metadata.preset_name() != nullptr ? metadata.preset_name()->str() : std::string();
  const std::string folder = KeelPresetManager::get_channel_preset_folder_on_device(&metadata);
  if (metadata.file_names() != nullptr) {
    for (const auto* entry : *metadata.file_names()) {
      names.device_files.push_back(folder + "/" + KeelPresetManager::stored_file_name(entry->str()));
    }
  }
  return names;
}

std::string clash_text(const NameClash& clash) {
  const std::string tail = " are one name on file systems that ignore letter case or Unicode normalisation (Windows, macOS)";
  const HeldName& last = clash.names.back();
  const bool two = clash.names.size() == 2;
  // Tested first, because a shared device file is one file on Linux as well, so the text about
  // file systems in `tail` does not apply.
  if (clash.shared) {
    return "the presets " + listed(texts_of(clash, [](const HeldName& held) { return ::quoted(held.preset); })) +
           (two ? " both" : " all") + " have the device file " + ::quoted(last.name);
  }
  if (clash.is_preset_name) {
    if (two) {
      return "the preset name " + ::quoted(last.name) + " and the preset " + ::quoted(clash.names.front().name) + tail;
    }
    return "the preset names " + listed(texts_of(clash, [](const HeldName& held) { return ::quoted(held.name); })) +
           tail;
  }
  // Two device files of the same preset are two of its channels, so the preset is named once.
  if (two && clash.names.front().preset == last.preset) {
    return "the device files " + ::quoted(last.name) + " and " + ::quoted(clash.names.front().name) +
           " of the preset " + ::quoted(last.preset) + tail;
  }
  const auto name_and_preset = [](const HeldName& held) {
    return ::quoted(held.name) + " of the preset " + ::quoted(held.preset);
  };
  return "the device file " + listed(texts_of(clash, name_and_preset)) + tail;
}

std::vector<NameClash> BankNames::clashes() const {
  std::vector<std::pair<std::size_t, NameClash>> found;  // with the order of the name that made it
  for (const auto& [key, holders] : by_fold_) {
    if (holders.size() < 2) {
      continue;
    }
    const bool is_preset_name = key.front() == 'p';
    // The holders of each different name, in the order of the names' first holders.
    std::vector<std::vector<const Holder*>> of_name;
    std::unordered_map<std::string, std::size_t> index_of;
    for (const Holder& holder : holders) {
      // The index is the place the new group is about to take in of_name. With "x" from A, "X"
      // from B and "x" from C, of_name becomes {A, C} and {B}.
      const auto [at, added] = index_of.emplace(holder.name, of_name.size());
      if (added) {
        of_name.emplace_back();
      }
      of_name[at->second].push_back(&holder);
    }
    NameClash folded{is_preset_name, false, {}};
    for (const auto& same : of_name) {
      folded.names.push_back({same.front()->preset, same.front()->name});
      // One fold can give both kinds of clash. In the example above A and C share "x", and "x" and
      // "X" also differ only in case. Preset names never get here, since add replaces a preset of
      // the same name.
      if (same.size() > 1) {
        NameClash shared{is_preset_name, true, {}};
        for (const Holder* holder : same) {
          shared.names.push_back({holder->preset, holder->name});
        }
        found.emplace_back(same.back()->order, std::move(shared));
      }
    }
    if (of_name.size() > 1) {
      // This clash arose when the last different name first appeared, in the example with B, so it
      // comes before the shared one that C made.
      found.emplace_back(of_name.back().front()->order, std::move(folded));
    }
  }
  // The map has no fixed order, so the sort restores the order of adding. No two clashes have the
  // same number, which makes the result definite.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<NameClash> result;
  result.reserve(found.size());
  for (auto& entry : found) {
    result.push_back(std::move(entry.second));
  }
  return result;
}

void BankNames::add(const PresetNames& preset) {
  auto& keys = keys_of_[preset.preset_name];
  // Takes out the names held from an earlier add of this preset. A key listed twice, from two
  // channels that fold alike, finds nothing the second time. A fold left empty stays in the map
  // and is passed over by clashes().
  for (const std::string& key : keys) {
    auto& holders = by_fold_[key];
    holders.erase(std::remove_if(holders.begin(), holders.end(),
                                 [&](const Holder& holder) { return holder.preset == preset.preset_name; }),
                  holders.end());
  }
  keys.clear();
  const auto hold = [&](std::string key, const std::string& name) {
    // The key is used here before it is moved on the next line. added_ is never set back, so a
    // preset that is added again counts as the newest.
    by_fold_[key].push_back({preset.preset_name, name, added_++});
    keys.push_back(std::move(key));
  };
  hold(preset_key(preset.preset_name), preset.preset_name);
  for (const std::string& file : preset.device_files) {
    hold(file_key(file), file);
  }
}
