#pragma once
// The names a bank's presets take outside Linux, and the groups of them
// that would be one file there.
//
// A preset is its bundle file (its `preset_name`) in the preset bank folder
// and on every machine that downloads it, and each of its channels is a
// file in its device folder on the device. Two names that differ only in
// letter case or Unicode normal form are two files on Linux but one on
// Windows and macOS, where one preset or channel then silently replaces the
// other; and one device file that several presets have is one file
// everywhere. create warns about such names and verify reports them; both
// find them here, one clash per name however many presets hold it. Pure
// string work over names that were already read.

#include <cstddef>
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

// A name of the preset `preset`: its preset name or one of its device files.
struct HeldName {
  std::string preset;
  std::string name;
};

// Names that are one file on Windows and macOS, two or more, in the order
// their presets were added; the last one made the clash (with a preset
// added later, or with a later channel of the same preset). Either one
// device file that several presets (or channels) have, `shared`, every name
// the same; or names that differ in letter case or Unicode normal form only,
// each different name once, with the first preset that has it.
// `is_preset_name` tells preset names from device files.
struct NameClash {
  bool is_preset_name = false;
  bool shared = false;
  std::vector<HeldName> names;
};

// How many names a clash line shows; beyond them it tells how many more.
inline constexpr std::size_t kNamesShown = 5;

// The one line of `clash`: its last name first, then the others in their
// order, at most kNamesShown in all and then "and <count> more".
//   preset names "reef", "Reef"
//     => "the preset name \"reef\" and the preset \"Reef\" are one name on file systems that ignore letter
//        case or Unicode normalisation (Windows, macOS)"
//   preset names "reef", "REEF", "Reef"
//     => "the preset names \"Reef\", \"reef\" and \"REEF\" are one name on ..."
//   "F - G/L.rqspkr" shared by "A", "B"
//     => "the presets \"B\" and \"A\" both have the device file \"F - G/L.rqspkr\""
//   "F - G/L.rqspkr" shared by "P0" ... "P1999"
//     => "the presets \"P1999\", \"P0\", \"P1\", \"P2\", \"P3\" and 1995 more all have the device file
//        \"F - G/L.rqspkr\""
//   "F - G/l.rqspkr" of "A", "F - G/L.rqspkr" of "B"
//     => "the device file \"F - G/L.rqspkr\" of the preset \"B\" and \"F - G/l.rqspkr\" of the preset \"A\" are one
//        name on ..." ("the device files \"x\" and \"y\" of the preset \"A\" ..." for two channels of one preset)
std::string clash_text(const NameClash& clash);

// The names of a bank's presets.
class BankNames {
 public:
  // Holds the names of `preset`, in place of those held under its
  // `preset_name` (the preset it replaces, which counts as no other).
  void add(const PresetNames& preset);
  // Every clash among the names held, in the order in which they arose (of
  // their last names, in the order they were added). Takes time in
  // proportion to the names held.
  std::vector<NameClash> clashes() const;

 private:
  struct Holder {
    std::string preset;
    std::string name;
    std::size_t order = 0;  // when it was added, counting every name held
  };
  // Folded name (with a "p" or "f" in front for preset names and device
  // files) => every name of that fold with its preset, in the order added.
  std::unordered_map<std::string, std::vector<Holder>> by_fold_;
  // preset_name => the folded keys of its names.
  std::unordered_map<std::string, std::vector<std::string>> keys_of_;
  std::size_t added_ = 0;
};
