#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "presets/preset_bank_fixture.h"

using namespace testing_support;
using namespace preset_testing;

namespace {

using Entries = std::vector<std::pair<std::string, std::uint64_t>>;

std::vector<std::string> names_of(const Entries& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.first);
  return names;
}

}  // namespace

class ManifestTest : public PresetBankTest {
 protected:
  fs::path json_copy_path() const { return bank / (std::string(kManifestFileName) + ".json"); }
};

TEST_F(ManifestTest, RecreatedPresetMovesToTheEnd) {
  for (const char* name : {"X", "Y", "Z"}) {
    ASSERT_TRUE(create(write_preset(dir.path(), name, {})));
  }
  const Entries first = manifest_entries();
  ASSERT_EQ(names_of(first), (std::vector<std::string>{"X", "Y", "Z"}));

  const std::uint64_t before = now_seconds();
  ASSERT_TRUE(create(dir.path() / "X.json"));
  const Entries second = manifest_entries();
  EXPECT_EQ(names_of(second), (std::vector<std::string>{"Y", "Z", "X"}));
  EXPECT_EQ(second[0], first[1]);
  EXPECT_EQ(second[1], first[2]);
  EXPECT_GE(second[2].second, before);

  // The JSON copy is strict JSON of the same content.
  const std::string json = read_file(json_copy_path());
  EXPECT_EQ(json.rfind("{\n  \"speaker_presets\": [\n    {\n      \"preset_name\": \"Y\",", 0), 0u) << json;
  EXPECT_LT(json.find("\"preset_name\": \"Z\""), json.find("\"preset_name\": \"X\""));
  EXPECT_EQ(json.back(), '\n');
}

TEST_F(ManifestTest, EntryTakesTheMetadataTimestampElseTheCreationTime) {
  ASSERT_TRUE(create(write_preset(dir.path(), "Reef", {}, R"("version_timestamp": 5)")));
  ASSERT_TRUE(create(write_preset(dir.path(), "reef", {})));

  const Entries entries = manifest_entries();
  ASSERT_EQ(names_of(entries), (std::vector<std::string>{"Reef", "reef"}));
  EXPECT_EQ(entries[0].second, 5u);
  const std::string bundle = read_file(bundle_path("reef"));
  const auto* info = flatbuffers::GetRoot<tolvek::qev::SpeakerPresetBundle>(bundle.data())->metadata();
  EXPECT_EQ(entries[1].second, info->version_timestamp().value());

  const std::string stamped = read_file(bundle_path("Reef"));
  EXPECT_NE(flatbuffers::GetRoot<tolvek::qev::SpeakerPresetBundle>(stamped.data())
                ->metadata()
                ->version_timestamp()
                .value(),
            5u);
  EXPECT_GE(context.load_manifest(narrow(manifest_path()))->version_timestamp, entries[1].second);
}

TEST_F(ManifestTest, UnreadableManifestIsKeptBesideItsReplacement) {
  ASSERT_TRUE(create(write_preset(dir.path(), "Old", {})));
  const std::string good = read_file(manifest_path());
  const fs::path earlier_copy = fs::path(manifest_path()).concat(".1");
  write_file(earlier_copy, "an earlier copy");

  struct Row {
    const char* name;
    std::string content;
  };
  const Row rows[] = {
      {"foreign bytes", "not a manifest at all"},
      {"truncated", good.substr(0, good.size() / 2)},
  };
  int copy_index = 2;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(manifest_path(), row.content);
    const fs::path copy = fs::path(manifest_path()).concat("." + std::to_string(copy_index++));
    LogCapture log("FBW", "warning");
    ASSERT_TRUE(create(write_preset(dir.path(), "New", {})));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "error Error verifying manifest file: " + manifest_path().string(),
                               "error FlatBuffersWrapper::update_manifest - ERROR: kept the unreadable manifest as " +
                                   copy.string()}));
    EXPECT_EQ(read_file(copy), row.content);
    EXPECT_EQ(names_of(manifest_entries()), std::vector<std::string>{"New"});
  }
  EXPECT_EQ(read_file(earlier_copy), "an earlier copy");
}

TEST_F(ManifestTest, FailedWritesAreReportedAndAnswered) {
  const fs::path missing = dir.path() / "missing";
  ScopedEnv elsewhere("PRESET_FOLDER_PATH", missing.string());
  tolvek::qev::SpeakerPresetManifestT manifest;
  LogCapture log("FBW");
  EXPECT_FALSE(context.save_manifest(manifest));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "error FlatBuffersWrapper::save_manifest - ERROR: failed to write " + (missing / kManifestFileName).string(),
                "error FlatBuffersWrapper::save_manifest - ERROR: failed to write " + missing.string() + "/" +
                    kManifestFileName + ".json"}));
}
