#pragma once
// KeelPresetManager: where a preset's files go on a KEEL4 device.
//
// Pure naming from a preset's metadata: the device folder of the preset and
// the file name of each channel. Nothing throws; a name that cannot be
// derived is the empty string, with the reason logged on "DEVICE". Absent
// brand, family or file list read as empty.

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
};
