/*
 * Checks the device names that KeelPresetManager derives, and the log lines that go with them. A
 * TestPreset is packed into a FlatBuffers buffer by pack_info, info_in reads the metadata in place
 * from that buffer, and the result is compared with the expected name. The buffer has to outlive
 * the pointer into it, so the tests keep it in a local variable. Stored and decrypted file names
 * depend on the channel name alone and are checked without metadata.
 */
#include "core/keel_preset_manager.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/test_support.h"
#include "qev-presets_generated.h"

using testing_support::LogCapture;

namespace {

// Metadata of one preset; empty texts and lists are left out of the packed
// table, as absent fields.
struct TestPreset {
  std::string brand = "Halden Sonic";
  std::string family = "Arc";
  bool blank = false;
  std::vector<std::string> file_names;
};

std::vector<std::uint8_t> pack_info(const TestPreset& preset) {
  tolvek::qev::SpeakerPresetInfoT info;
  info.speaker_brand = preset.brand;
  info.speaker_family = preset.family;
  info.is_blank_preset = preset.blank;
  info.file_names = preset.file_names;
  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(tolvek::qev::SpeakerPresetInfo::Pack(builder, &info));
  // Copied out because the builder owns its buffer and frees it on return.
  return std::vector<std::uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

// The result points into `buffer` and is valid only while that vector lives unchanged. GetRoot
// does not verify the bytes, so pass only what pack_info made.
const tolvek::qev::SpeakerPresetInfo* info_in(const std::vector<std::uint8_t>& buffer) {
  return flatbuffers::GetRoot<tolvek::qev::SpeakerPresetInfo>(buffer.data());
}

}  // namespace

TEST(KeelPresetManagerTest, FolderNameJoinsBrandAndFamily) {
  struct Case {
    TestPreset preset;
    std::string folder;
  };
  TestPreset blank;
  blank.blank = true;
  // A family is set here to show that the blank flag wins over brand and family.
  blank.family = "Tide Line";
  TestPreset tide_line, joined, lower_case, no_brand_no_family;
  tide_line.family = "Tide Line";
  joined.family = "TideLine";
  lower_case.family = "tide line";
  // Metadata with both texts absent still gives the separator " - ", unlike null metadata, which
  // gives "".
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
  LogCapture log("DEVICE");

  EXPECT_EQ(KeelPresetManager::get_channel_preset_filename_on_device(info_in(buffer), 0), "L.bin");
  EXPECT_EQ(KeelPresetManager::get_channel_preset_filename_on_device(info_in(buffer), 1), "R.bin");
  // Lookups that succeed log nothing, so the lines compared at the end come from the two failing
  // calls alone.
  EXPECT_TRUE(log.lines().empty());

  // Index 2 is one past the two names; in the buffer without a list even index 0 is out of bounds.
  // Both give the same trace line, so an absent list counts as an empty one.
  EXPECT_EQ(KeelPresetManager::get_channel_preset_filename_on_device(info_in(buffer), 2), "");
  EXPECT_EQ(KeelPresetManager::get_channel_preset_filename_on_device(info_in(no_list), 0), "");
  const std::string out_of_bounds =
      "trace KeelPresetManager::get_channel_preset_filename_on_device - channel_index out of bounds of file_names "
      "list.";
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

// Create refuses metadata whose channels share a stored name, and convert
// writes both files of every channel under these names.
TEST(KeelPresetManagerTest, StoredAndDecryptedNamesReplaceTheExtension) {
  // Each row holds the channel name, its stored name and its decrypted name. "Main.L" and "Main"
  // both become "Main.rqspkr", the kind of clash that create refuses. For "" the stored name is
  // ".rqspkr", whose only dot comes first and starts no extension, so ".json" is appended instead
  // of replacing it.
  const std::vector<std::vector<std::string>> cases = {
      {"Main.L", "Main.rqspkr", "Main.json"}, {"Main", "Main.rqspkr", "Main.json"},
      {"a.b.c", "a.b.rqspkr", "a.b.json"},    {".L", ".L.rqspkr", ".L.json"},
      {"", ".rqspkr", ".rqspkr.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    EXPECT_EQ(KeelPresetManager::stored_file_name(c[0]), c[1]);
    EXPECT_EQ(KeelPresetManager::decrypted_file_name(c[0]), c[2]);
  }
}
