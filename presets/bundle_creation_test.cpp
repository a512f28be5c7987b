/*
 * Writes preset metadata and preset files into folders, has them made into bundles, and judges the
 * outcome by the bundle read back, the lines logged on "FBW" and the files in the bank. Accepted
 * presets are checked through the FlatBuffers accessors once the bytes have been verified. Refused
 * ones are compared with the complete list of log lines, so an extra line fails a test as surely
 * as a changed word, and messages reworded in the creation code must be reworded here too. Where a
 * refusal must leave an earlier bundle alone, the bank is snapshotted before and after.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "presets/preset_bank_fixture.h"

using namespace testing_support;
using namespace preset_testing;

namespace {

// An absent vector reads as a null pointer in FlatBuffers; it is answered as an empty string, so a
// comparison fails cleanly instead of crashing.
std::string bytes_of(const flatbuffers::Vector<std::uint8_t>* data) {
  return data == nullptr ? std::string() : std::string(data->begin(), data->end());
}

// Keeps the list's order, since the tests compare order as well as content; an absent list gives
// an empty result.
std::vector<std::string> strings_of(const flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>* list) {
  std::vector<std::string> result;
  if (list != nullptr) {
    for (const auto* text : *list) result.push_back(text->str());
  }
  return result;
}

}  // namespace

class BundleCreationTest : public PresetBankTest {
 protected:
  // The bundle of `preset_name`, verified; empty when it does not verify.
  std::string read_bundle(const std::string& preset_name) {
    std::string bytes = read_file(bundle_path(preset_name));
    flatbuffers::Verifier verifier(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    // The null argument means that no file identifier is asked for; only the structure is
    // verified, so that the accessors stay within the buffer.
    EXPECT_TRUE(verifier.VerifyBuffer<tolvek::qev::SpeakerPresetBundle>(nullptr));
    return bytes;
  }
  // Nothing is copied: the result points into `bytes`, so the caller must keep that string alive
  // and unchanged while it uses the root. That is why the tests hold it in a local variable.
  static const tolvek::qev::SpeakerPresetBundle* root(const std::string& bytes) {
    return flatbuffers::GetRoot<tolvek::qev::SpeakerPresetBundle>(bytes.data());
  }
};

TEST_F(BundleCreationTest, BundleCarriesMetadataAndFilesInListOrder) {
  // The metadata lies apart from the working folder and the bank; its file
  // names are resolved against its own folder.
  const fs::path authoring = make_folder("authoring/reef");
  // The names are deliberately not in alphabetical order, so a bundle that sorted them would fail.
  // The time stamp 5 is there to be replaced in the bundle by the creation time.
  const fs::path metadata = write_preset(
      authoring, "Reef 12 Main", {"zeta.rqspkr", "alpha.rqspkr"},
      R"("version_timestamp": 5, "description": "Main hang", "display_name": "Reef 12", "num_channels": 2)");
  // Gives the two files different lengths as well as different contents, so swapped or mixed-up
  // data shows.
  write_file(authoring / "zeta.rqspkr", "short");
  const std::uint64_t before = now_seconds();
  ASSERT_TRUE(create(metadata));
  const std::uint64_t after = now_seconds();

  const std::string bytes = read_bundle("Reef 12 Main");
  const auto* info = root(bytes)->metadata();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->preset_name()->str(), "Reef 12 Main");
  EXPECT_EQ(info->description()->str(), "Main hang");
  EXPECT_EQ(info->display_name()->str(), "Reef 12");
  EXPECT_EQ(info->speaker_brand()->str(), "Halden Sonic");
  EXPECT_EQ(info->speaker_family()->str(), "Reef");
  EXPECT_EQ(info->speaker_model()->str(), "Reef 12");
  EXPECT_EQ(info->num_channels(), 2u);
  EXPECT_EQ(strings_of(info->compatible_devices()), std::vector<std::string>{"KEEL4 Rack"});
  EXPECT_EQ(strings_of(info->file_names()), (std::vector<std::string>{"zeta.rqspkr", "alpha.rqspkr"}));
  ASSERT_TRUE(info->version_timestamp().has_value());
  // Creation time is cut to whole seconds, so both bounds are inclusive: a build within a single
  // second has all three values equal. A time stamp still at 5 would fail the lower bound.
  EXPECT_GE(*info->version_timestamp(), before);
  EXPECT_LE(*info->version_timestamp(), after);

  const auto* files = root(bytes)->files();
  ASSERT_NE(files, nullptr);
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ(bytes_of(files->Get(0)->data()), "short");
  EXPECT_EQ(bytes_of(files->Get(1)->data()), preset_file_content("alpha.rqspkr"));
}

TEST_F(BundleCreationTest, EmptyOrAbsentFileListGivesBundleWithoutFiles) {
  const fs::path with_empty_list = write_preset(dir.path(), "Empty", {});
  const fs::path without_list = dir.path() / "Absent.json";
  write_file(without_list, R"({ "preset_name": "Absent", "is_blank_preset": true })");
  for (const auto& [metadata, name] : {std::pair{with_empty_list, "Empty"}, std::pair{without_list, "Absent"}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(create(metadata));
    const std::string bytes = read_bundle(name);
    // Packing leaves out a vector without elements, so a bundle without files has a null list, not
    // one of length 0. Readers must test for null before they ask for the size.
    EXPECT_EQ(root(bytes)->files(), nullptr);
    EXPECT_NE(root(bytes)->metadata(), nullptr);
  }
}

TEST_F(BundleCreationTest, MissingSecondOfThreeFilesLeavesBankAsItWas) {
  const fs::path metadata = write_preset(dir.path(), "Trio", {"a.rqspkr", "b.rqspkr", "c.rqspkr"});
  ASSERT_TRUE(create(metadata));
  const auto bank_before = snapshot_tree(bank);

  // Were the bundle rebuilt in spite of the missing file, this new content would change it and the
  // snapshot would differ.
  write_file(dir.path() / "a.rqspkr", "changed");
  fs::remove(dir.path() / "b.rqspkr");
  LogCapture log("FBW");
  EXPECT_FALSE(create(metadata));
  // The files are looked up in list order and the first missing one ends the search, before any is
  // read: one line for b.rqspkr, and no general failure line after it.
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"error Input preset file b.rqspkr not found in " + dir.path().string() + "."});
  EXPECT_EQ(snapshot_tree(bank), bank_before);
}

TEST_F(BundleCreationTest, PresetFileNamingAFolderSkipsTheMetadataFile) {
  fs::create_directory(dir.path() / "sub");
  const fs::path metadata = write_preset(dir.path(), "Sub", {"a.rqspkr"});
  // The first metadata named only a.rqspkr, which put that file in place; it is now rewritten to
  // name the folder too. A folder passes the existence check, so it is the reading that refuses
  // it, with one line from the loader and one from the bundle creation.
  testing_support::write_file(metadata, metadata_json("Sub", {"a.rqspkr", "sub"}));

  LogCapture log("FBW");
  EXPECT_FALSE(create(metadata));
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "error FlatBuffersWrapper::load_binary_file - ERROR: not a regular file: " + (dir.path() / "sub").string(),
          "error Failed to create preset bundle: Sub. Input preset files expected alongside metadata json."}));
  EXPECT_TRUE(fs::is_empty(bank));
}

TEST_F(BundleCreationTest, UnwritableBundleIsReportedAndLeavesNoManifest) {
  const fs::path metadata = write_preset(dir.path(), "Lost", {"a.rqspkr"});
  const fs::path missing_folder = dir.path() / "no-such-folder";
  LogCapture log("FBW");
  // Called directly, to choose an output folder that does not exist. Writing the staged file fails
  // first, so the manifest is never asked to update and adds no line of its own.
  EXPECT_FALSE(create_preset_bundle(context, writer, metadata, missing_folder.string()));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"error build_preset_bundle - ERROR: failed to write " +
                                     (missing_folder / "Lost.qevspk").string() + ": No such file or directory"});
  EXPECT_FALSE(fs::exists(manifest_path()));
}

TEST_F(BundleCreationTest, MoreBundlesThanPooledBuildersReuseTheReleasedOnes) {
  constexpr int kBundles = 20;
  for (int i = 0; i < kBundles; ++i) {
    const std::string name = "Preset " + std::to_string(i);
    ASSERT_TRUE(create(write_preset(dir.path(), name, {name + ".rqspkr"}))) << name;
  }
  // Each builder must be back in the pool, whether still unused or returned; one kept by a
  // finished build would make the sum fall short.
  EXPECT_EQ(context.builder_pool.available_count() + context.builder_pool.returned_count(), kBuilderPoolSize);
  // Read back only after the last build, so that leftovers of one bundle in a reused builder, or
  // damage to an earlier bundle, would be seen.
  for (int i = 0; i < kBundles; ++i) {
    const std::string name = "Preset " + std::to_string(i);
    const std::string bytes = read_bundle(name);
    EXPECT_EQ(root(bytes)->metadata()->preset_name()->str(), name);
    EXPECT_EQ(bytes_of(root(bytes)->files()->Get(0)->data()), preset_file_content(name + ".rqspkr"));
  }
  EXPECT_EQ(manifest_entries().size(), static_cast<std::size_t>(kBundles));
}

// Preset files that pass the size limit one by one but not together: the
// bundle could not be packed into one FlatBuffer, or convert would refuse
// it. The files are sparse and are never read: the sizes decide.
TEST_F(BundleCreationTest, PresetFilesTooLargeForOneBundleAreRefusedBeforeAnythingIsWritten) {
  constexpr std::uintmax_t kGiB = 1024ull * 1024 * 1024;
  struct Row {
    const char* name;
    std::vector<std::uintmax_t> sizes;
  };
  // Two files make 2362232012 bytes, above the limit of 2147483647. Four make 4724464024, which a
  // 32-bit sum would wrap to 429496728 and accept, so the total must be kept in 64 bits. The last
  // row is refused because the estimate must stay below the limit, not merely reach it.
  const Row rows[] = {
      {"two of 1.1 GiB", {kGiB * 11 / 10, kGiB * 11 / 10}},
      {"four of 1.1 GiB, past 4 GiB", {kGiB * 11 / 10, kGiB * 11 / 10, kGiB * 11 / 10, kGiB * 11 / 10}},
      {"one at the read limit, no room left for the metadata", {kMaxBinaryFileSize}},
  };
  // Puts a good bundle of the same preset name in the bank, so the snapshots also prove that a
  // refusal does not replace or remove it.
  ASSERT_TRUE(create(write_preset(dir.path(), "Big", {"small.rqspkr"})));
  const auto bank_before = snapshot_tree(bank);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path folder = make_folder(std::string("big-") + std::to_string(row.sizes.size()));
    std::vector<std::string> names;
    std::uintmax_t total = 0;
    for (std::size_t i = 0; i < row.sizes.size(); ++i) {
      names.push_back("ch" + std::to_string(i) + ".rqspkr");
      write_file(folder / names.back(), "");
      fs::resize_file(folder / names.back(), row.sizes[i]);
      total += row.sizes[i];
    }
    const fs::path metadata = folder / "Big.json";
    write_file(metadata, metadata_json("Big", names));

    LogCapture log("FBW", "warning");
    EXPECT_FALSE(create(metadata));
    // The line gives the plain sum of the file sizes, without the room the estimate adds for
    // strings and tables.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{
                  "error create_preset_bundle - ERROR in " + quoted(path_text(metadata)) +
                  ": its preset files take " + std::to_string(total) +
                  " bytes, too many for one bundle (a bundle must stay below 2147483647 bytes). Skipping."});
    EXPECT_EQ(snapshot_tree(bank), bank_before);
    fs::remove_all(folder);
  }
}

// Convert stores channel `name` as `name` with its extension replaced by
// .rqspkr; two channels under one stored name would leave one of them off
// the device.
TEST_F(BundleCreationTest, ChannelFilesGettingOneDeviceNameAreRefused) {
  struct Row {
    std::vector<std::string> file_names;
    const char* clash;  // what the error line says of the names; nullptr when accepted
  };
  // In the third row the clashing names are not neighbours: each name is compared with all earlier
  // ones, and the earlier is reported first. In the fourth only the last extension is replaced,
  // giving Main.L.rqspkr and Main.R.rqspkr, which differ.
  const Row rows[] = {
      {{"Main.L", "Main.R"}, R"("Main.L" and "Main.R" would both be stored as "Main.rqspkr")"},
      {{"Main", "Main.rqspkr"}, R"("Main" and "Main.rqspkr" would both be stored as "Main.rqspkr")"},
      {{"a.x", "b.bin", "a.y"}, R"("a.x" and "a.y" would both be stored as "a.rqspkr")"},
      {{"Main.L.bin", "Main.R.bin"}, nullptr},
      {{"main.L", "Main.R"}, nullptr},  // names differ in letter case
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file_names.front() + ", " + row.file_names.back());
    const fs::path metadata =
        write_preset(dir.path(), "Steer", row.file_names,
                     R"("steering": true, "num_channels": )" + std::to_string(row.file_names.size()));
    // All rows share one preset name, so a bundle left by an accepted row would spoil the check
    // that a refused one wrote nothing. Removing a file that is not there is no error.
    fs::remove(bundle_path("Steer"));
    LogCapture log("FBW", "warning");
    const bool created = create(metadata);
    if (row.clash == nullptr) {
      EXPECT_TRUE(created);
      EXPECT_EQ(log.lines(), std::vector<std::string>{});
      continue;
    }
    EXPECT_FALSE(created);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"error create_preset_bundle - ERROR in " +
                                                    quoted(path_text(metadata)) + ": the preset files " + row.clash +
                                                    " on the device. Skipping."});
    EXPECT_FALSE(fs::exists(bundle_path("Steer")));
  }
}
