/*
 * Checks the device names derived from preset metadata, together with the log lines that go with
 * an empty name. Each preset is packed into a flatbuffers buffer by pack_info and read in place
 * through info_in; the null cases skip the buffer.
 */
#include "convert/keel_preset_manager.h"

#include <gtest/gtest.h>

#include "convert/convert_test_support.h"
#include "core/test_support.h"
#include "qev-presets_generated.h"

using namespace convert_testing;
using testing_support::LogCapture;

namespace {

// The result points into `buffer` and is valid only while that lives unchanged, so callers keep
// the buffer in a local variable instead of passing a temporary.
const tolvek::qev::SpeakerPresetInfo* info_in(const std::vector<std::uint8_t>& buffer) {
  return flatbuffers::GetRoot<tolvek::qev::SpeakerPresetInfo>(buffer.data());
}

}  // namespace

TEST(KeelPresetManagerTest, FolderNameJoinsBrandAndFamily) {
  struct Case {
    TestPreset preset;
    std::string folder;
  };
  // The family is one that would otherwise be respelled, which shows that the blank flag wins over
  // it.
  TestPreset blank;
  blank.blank = true;
  blank.family = "Tide Line";
  TestPreset tide_line, joined, lower_case, no_brand_no_family;
  tide_line.family = "Tide Line";
  joined.family = "TideLine";
  lower_case.family = "tide line";
  no_brand_no_family.brand = no_brand_no_family.family = "";
  const Case cases[] = {
      {TestPreset{}, "Halden Sonic - Arc"},     {blank, "Factory Folder"},
      {tide_line, "Halden Sonic - TideLine"},   {joined, "Halden Sonic - TideLine"},
      {lower_case, "Halden Sonic - tide line"}, {no_brand_no_family, " - "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const auto buffer = pack_info(c.preset);
    EXPECT_EQ(KeelPresetManager::get_channel_preset_folder_on_device(info_in(buffer)), c.folder);
  }
}

TEST(KeelPresetManagerTest, FileNameIsTheEntryOfTheChannelOrEmpty) {
  TestPreset two_names;
  two_names.file_names = {"L.bin", "R.bin"};
  const auto buffer = pack_info(two_names);
  const auto no_list = pack_info(TestPreset{});
  // Captures from here on, so the lines compared below come from these lookups alone.
  LogCapture log("DEVICE");

  EXPECT_EQ(KeelPresetManager::get_channel_preset_filename_on_device(info_in(buffer), 0), "L.bin");
  EXPECT_EQ(KeelPresetManager::get_channel_preset_filename_on_device(info_in(buffer), 1), "R.bin");
  // Looked at before the failing lookups, to prove that a name that is found logs nothing.
  EXPECT_TRUE(log.lines().empty());

  EXPECT_EQ(KeelPresetManager::get_channel_preset_filename_on_device(info_in(buffer), 2), "");
  EXPECT_EQ(KeelPresetManager::get_channel_preset_filename_on_device(info_in(no_list), 0), "");
  const std::string out_of_bounds =
      "trace KeelPresetManager::get_channel_preset_filename_on_device - channel_index out of bounds of file_names "
      "list.";
  // One line for channel 2 of two names and one for channel 0 of a preset given no names: both
  // take the same path.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{out_of_bounds, out_of_bounds}));
}

TEST(KeelPresetManagerTest, MissingMetadataGivesEmptyNamesAndWarnings) {
  LogCapture log("DEVICE");
  EXPECT_EQ(KeelPresetManager::get_channel_preset_folder_on_device(nullptr), "");
  EXPECT_EQ(KeelPresetManager::get_channel_preset_filename_on_device(nullptr, 0), "");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "warning KeelPresetManager::get_channel_preset_folder_on_device - no preset info.",
                             "warning KeelPresetManager::get_channel_preset_filename_on_device - no preset info.",
                         }));
}
