#pragma once
// KeelPresetManager: where a preset's files go on a KEEL4 device, and under
// which names.
//
// Pure naming from a preset's metadata: the device folder of the preset,
// the channel name of each channel (its `file_names` entry), and the two
// files each channel becomes there, the stored preset (".rqspkr") and its
// decrypted copy (".json"). Convert lays out its output with these names,
// and create refuses metadata whose channels would share a stored name:
// both ask this one unit, so that they cannot disagree. Nothing throws; a
// name that cannot be derived is the empty string, with the reason logged
// on "DEVICE". Absent brand, family or file list read as empty.

#include <cstdint>
#include <string>

namespace tolvek::qev {
struct SpeakerPresetInfo;
}

class KeelPresetManager {
 public:
  // Folder of the preset on the device:
  //   blank preset                             => "Factory Folder"
  //   brand "Halden Sonic", family "Tide Line" => "Halden Sonic - TideLine"
  //   brand "Halden Sonic", family "tide line" => "Halden Sonic - tide line"
  //   brand "B", no family                     => "B - "
  //   no metadata                              => "" (warning logged)
  static std::string get_channel_preset_folder_on_device(const tolvek::qev::SpeakerPresetInfo* info);

  // Entry `channel_index` of `file_names`, unchanged (extension included):
  //   file_names ["L.bin", "R.bin"], channel 1 => "R.bin"
  //   file_names ["L.bin", "R.bin"], channel 2 => "" (trace logged)
  //   no metadata                              => "" (warning logged)
  static std::string get_channel_preset_filename_on_device(const tolvek::qev::SpeakerPresetInfo* info,
                                                           std::uint32_t channel_index);

  // The stored preset file of the channel named `channel_name`: the part
  // from its last dot replaced by ".rqspkr"; a dot in first place does not
  // start an extension.
  //   "Main.L" => "Main.rqspkr"     "Main" => "Main.rqspkr"
  //   ""       => ".rqspkr"         ".L"   => ".L.rqspkr"
  static std::string stored_file_name(const std::string& channel_name);

  // The decrypted copy beside it: stored_file_name with ".rqspkr" replaced
  // by ".json".
  //   "Main.L" => "Main.json"       ""     => ".rqspkr.json"
  static std::string decrypted_file_name(const std::string& channel_name);
};
