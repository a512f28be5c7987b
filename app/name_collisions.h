#pragma once
// The names a bank's presets take outside Linux, and the pairs of them that
// would be one file there.
//
// A preset is its bundle file (its `preset_name`) in the preset bank folder
// and on every machine that downloads it, and each of its channels is a
// file in its device folder on the device. Two names that differ only in
// letter case or Unicode normal form are two files on Linux but one on
// Windows and macOS, where one preset or channel then silently replaces the
// other. create warns about such pairs and verify reports them; both find
// them here. Pure string work over names that were already read.

#include <string>
#include <unordered_map>
#include <vector>

namespace tolvek::qev {
struct SpeakerPresetInfo;
}

// The names of one preset: its `preset_name`, and per channel its device
// file, "<device folder>/<stored channel file name>".
struct PresetNames {
  std::string preset_name;
  std::vector<std::string> device_files;
};

// The names of the preset whose metadata is `metadata`.
//   "Reef 12", brand "Halden Sonic", family "Reef", file_names ["L.bin"]
//     => {"Reef 12", {"Halden Sonic - Reef/L.rqspkr"}}
PresetNames preset_names_of(const tolvek::qev::SpeakerPresetInfo& metadata);

// Two names that are one file on Windows and macOS: `name` of the preset
// looked at, and `other_name` of the preset `other_preset` (the same preset
// for two of its own channels). `is_preset_name` tells preset names from
// device files.
struct NameClash {
  bool is_preset_name = false;
  std::string name;
  std::string other_preset;
  std::string other_name;
};

// One line naming both names of `clash`, found with the preset `preset`.
//   => "the preset name \"reef\" and the preset \"Reef\" are one name on file systems that ignore letter
//      case or Unicode normalisation (Windows, macOS)"
// (one device file of two presets: "the presets \"A\" and \"B\" both have the device file \"F - G/L.rqspkr\"")
std::string clash_text(const std::string& preset, const NameClash& clash);

// The names of a bank's presets, to be compared with one more preset.
class BankNames {
 public:
  // The names of `preset` that are one file with a name of another preset
  // held here, or with another of its own; a preset held under the same
  // `preset_name` is the one that `preset` replaces and counts as no other.
  std::vector<NameClash> clashes(const PresetNames& preset) const;
  // Holds the names of `preset`, in place of those held under its
  // `preset_name`.
  void add(const PresetNames& preset);

 private:
  struct Holder {
    std::string preset;
    std::string name;
  };
  // Folded name (with a "p" or "f" in front for preset names and device
  // files) => every name of that fold, with its preset.
  std::unordered_map<std::string, std::vector<Holder>> by_fold_;
  // preset_name => the folded keys of its names.
  std::unordered_map<std::string, std::vector<std::string>> keys_of_;
};
