/*
 * Checks that the record of installed presets survives writing and reading, refuses text and files
 * it must not take, and follows the device folder through updates. The helpers build presets and
 * record texts without touching the disk, while write_device_file puts the bytes there, so a test
 * decides whether record and disk agree. The update tests write device files, call
 * update_device_record, then read the record back; the order of those steps stands for the order
 * of runs.
 */
#include "convert/device_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>

#include "core/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Sixty-four hexadecimal digits, the form of a SHA-256 in text, so that an entry using it is
// refused for another field and not for its hash.
const std::string kHash(64, 'a');

// Presets made with the same `bundle` share source and bundle file name, the two values find()
// looks up: "Reef" is found as "Reef.qevspk". Tests use this to make a later version of a preset,
// or a duplicate. The files keep the order given.
InstalledPreset preset_writing(const std::string& bundle, const std::vector<std::pair<std::string, std::string>>& files) {
  InstalledPreset preset;
  preset.preset_name = bundle;
  preset.source = "https://bank.example.com";
  preset.bundle = recorded_file(bundle + ".qevspk", "bundle bytes of " + bundle);
  preset.version_timestamp = 1700000000;
  preset.device_folder = "Halden Sonic - Arc";
  for (const auto& [name, bytes] : files) {
    preset.files.push_back(recorded_file(name, bytes));
  }
  return preset;
}

// A record text of one preset with `field` standing in its entry.
std::string record_with(const std::string& entry_fields) {
  // `entry_fields` follows a comma and is pasted in unescaped, so it starts with a member,
  // separates its own members by commas and ends without one.
  return R"({ "format": "qev-installed-presets 1", "presets": [ { "preset_name": "P", "source": "s", )" +
         entry_fields + " } ] }";
}

// Must stay below kHash: both are built at start-up in the order they stand, and this text copies
// the hash.
const std::string kBundle = R"("bundle": { "name": "P.qevspk", "size": 1, "sha256": ")" + kHash + R"(" })";

// The folder has to equal the device_folder that preset_writing sets; otherwise the files would
// count as missing.
void write_device_file(const fs::path& output, const std::string& name, const std::string& bytes) {
  write_file(output / "speaker-presets" / "Halden Sonic - Arc" / name, bytes);
}

}  // namespace

TEST(DeviceRecordTest, TextReadsBackAsTheSameRecord) {
  DeviceRecord record;
  InstalledPreset reef = preset_writing("Reef", {{"L.rqspkr", "stored"}, {"L.json", "{}"}});
  reef.manifest_timestamp = 1700000500;
  reef.leftovers.push_back(recorded_file("Old.json", "{}"));
  // A leftover may lie in another folder than the preset's current one; relative_path below has to
  // use this folder in place of device_folder.
  reef.leftovers.back().folder = "Halden Sonic - Old";
  record.put(reef);
  record.put(preset_writing("Arc \xC3\xB8", {{"M.json", "{}"}}));

  const auto read = parse_device_record(device_record_text(record));

  ASSERT_TRUE(read) << unusable_record_text("o", read.error());
  EXPECT_EQ(read->presets, record.presets);
  EXPECT_EQ(device_record_text(*read), device_record_text(record));
  ASSERT_NE(read->find(reef.source, "Reef.qevspk"), nullptr);
  EXPECT_EQ(read->find(reef.source, "Reef.qevspk")->relative_path(reef.leftovers[0]),
            fs::path("speaker-presets") / "Halden Sonic - Old" / "Old.json");
}

// The record lies in a folder that others may share: every name in it must
// stay a single plain file name under "speaker-presets".
TEST(DeviceRecordTest, ARecordThatCouldReachOutsideItsFolderIsRefused) {
  const std::string files = R"("files": [ { "name": "L.json", "size": 2, "sha256": ")" + kHash + R"(" } ])";
  const struct {
    const char* label;
    // A std::string rather than a C string, because one case holds a NUL: its length of 5 is
    // passed explicitly, or the text would end after "{ ".
    std::string text;
    RecordRejection::Kind kind;
  } cases[] = {
      {"not JSON", "not a record", RecordRejection::Kind::not_a_record},
      {"NUL inside", std::string("{ \0 }", 5), RecordRejection::Kind::not_a_record},
      {"other format", R"({ "format": "qev-installed-presets 9", "presets": [] })", RecordRejection::Kind::unknown_format},
      {"device folder ..", record_with(kBundle + R"(, "device_folder": "..", )" + files),
       RecordRejection::Kind::bad_name},
      {"device folder with a slash", record_with(kBundle + R"(, "device_folder": "a/../../etc", )" + files),
       RecordRejection::Kind::bad_name},
      {"file name with a path",
       record_with(kBundle + R"(, "device_folder": "D", "files": [ { "name": "../../x", "size": 2, "sha256": ")" +
                   kHash + R"(" } ])"),
       RecordRejection::Kind::bad_name},
      {"leftover folder with a path",
       record_with(kBundle + R"(, "device_folder": "D", )" + files +
                   R"(, "leftovers": [ { "name": "x", "folder": "/etc", "size": 2, "sha256": ")" + kHash + R"(" } ])"),
       RecordRejection::Kind::bad_name},
      {"bundle name with a control character",
       record_with(R"("bundle": { "name": "P\u001b[2J.qevspk", "size": 1, "sha256": ")" + kHash +
                   R"(" }, "device_folder": "D", )" + files),
       RecordRejection::Kind::bad_name},
      {"hash not hexadecimal",
       record_with(kBundle + R"(, "device_folder": "D", "files": [ { "name": "L.json", "size": 2, "sha256": "xyz" } ])"),
       RecordRejection::Kind::bad_hash},
      {"no files", record_with(kBundle + R"(, "device_folder": "D")"), RecordRejection::Kind::not_a_record},
  };
  for (const auto& c : cases) {
    const auto read = parse_device_record(c.text);
    ASSERT_FALSE(read) << c.label;
    EXPECT_EQ(read.error().kind, c.kind) << c.label << ": " << read.error().detail;
  }
  DeviceRecord twice;
  // Assigned directly instead of through put(), so that both entries reach the text. They list
  // different files but share source and bundle name, which is enough to be refused.
  twice.presets = {preset_writing("P", {{"L.json", "{}"}}), preset_writing("P", {{"R.json", "{}"}})};
  const auto read = parse_device_record(device_record_text(twice));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, RecordRejection::Kind::listed_twice);
}

TEST(DeviceRecordTest, OnlyARegularFileIsReadAsTheRecord) {
  TempDir dir;
  const fs::path output = dir.path() / "out";
  fs::create_directories(output);
  ASSERT_TRUE(read_device_record(output)) << "a missing record is an empty one";
  EXPECT_TRUE(read_device_record(output)->presets.empty());

  // The link's target is a valid record, so only the link itself can be the reason for the
  // refusal.
  DeviceRecord elsewhere;
  elsewhere.put(preset_writing("P", {{"L.json", "{}"}}));
  write_file(dir.path() / "elsewhere.json", device_record_text(elsewhere));
  fs::create_symlink(dir.path() / "elsewhere.json", output / kDeviceRecordFileName);
  auto read = read_device_record(output);
  ASSERT_FALSE(read) << "a link is not followed";
  EXPECT_EQ(read.error().kind, RecordRejection::Kind::not_regular);

  // Removes the link, not its target; mkfifo fails with EEXIST while the name is taken.
  fs::remove(output / kDeviceRecordFileName);
  ASSERT_EQ(mkfifo((output / kDeviceRecordFileName).c_str(), 0600), 0);
  read = read_device_record(output);  // would wait forever if it opened the pipe
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, RecordRejection::Kind::not_regular);
}

TEST(DeviceRecordTest, AFileIsTheToolsOnlyWhileItIsTheVeryFileWritten) {
  TempDir dir;
  const fs::path output = dir.path();
  const InstalledPreset preset = preset_writing("P", {{"L.json", "{\"gain\": 1}"}});
  const RecordedFile& file = preset.files[0];
  EXPECT_EQ(device_file_state(output, preset, file), FileState::missing);
  write_device_file(output, "L.json", "{\"gain\": 1}");
  EXPECT_EQ(device_file_state(output, preset, file), FileState::unchanged);
  // Both texts are 11 bytes long, so the size cannot tell them apart and the content has to be
  // compared.
  write_device_file(output, "L.json", "{\"gain\": 2}");
  EXPECT_EQ(device_file_state(output, preset, file), FileState::changed) << "same size, other bytes";
  // The target holds exactly the recorded bytes, so a check that followed the link would answer
  // unchanged.
  write_file(dir.path() / "elsewhere", "{\"gain\": 1}");
  fs::remove(output / "speaker-presets" / "Halden Sonic - Arc" / "L.json");
  fs::create_symlink(dir.path() / "elsewhere", output / "speaker-presets" / "Halden Sonic - Arc" / "L.json");
  EXPECT_EQ(device_file_state(output, preset, file), FileState::changed) << "a link is not the file written";
}

// Two runs into one folder: each rewrites the record as it is on disk at
// that moment, and records a preset only while its files are still the
// ones it wrote.
TEST(DeviceRecordTest, AnUpdateKeepsWhatAnotherRunRecordedAndDropsWhatIsNoLongerOnDisk) {
  TempDir dir;
  const fs::path output = dir.path();
  const InstalledPreset first = preset_writing("A", {{"A.json", "{\"a\": 1}"}});
  write_device_file(output, "A.json", "{\"a\": 1}");
  // With nullopt in place of the record read at the start, a preset's files are compared with the
  // disk before it is recorded. A.json matches here.
  ASSERT_TRUE(update_device_record(output, RecordChange{{first}, {}, {}, std::nullopt}));

  // The second run wrote B, and also A, but a third run replaced A's file
  // again before the second one recorded.
  InstalledPreset second_a = preset_writing("A", {{"A.json", "{\"a\": 2}"}});
  const InstalledPreset second_b = preset_writing("B", {{"B.json", "{\"b\": 1}"}});
  write_device_file(output, "B.json", "{\"b\": 1}");
  // A.json on disk still holds {"a": 1} while second_a lists {"a": 2}, so that entry is left out
  // and the first run's stays; B.json matches and is added.
  ASSERT_TRUE(update_device_record(output, RecordChange{{second_a, second_b}, {}, {}, std::nullopt}));

  const auto record = read_device_record(output);
  ASSERT_TRUE(record);
  ASSERT_EQ(record->presets.size(), 2u);
  EXPECT_EQ(*record->find(first.source, "A.qevspk"), first) << "A's file on disk is still the first run's";
  EXPECT_EQ(*record->find(first.source, "B.qevspk"), second_b);

  // While the record is the one a run read when it started, no other run
  // recorded since: the run's own presets are taken as it wrote them,
  // without reading every file back.
  second_a.version_timestamp = 1700000001;
  // Disk and second_a still disagree about A.json. Passing the record as just read is what lets
  // the entry in; with nullopt it would be left out as above.
  ASSERT_TRUE(update_device_record(output, RecordChange{{second_a}, {}, {}, *record}));
  EXPECT_EQ(*read_device_record(output)->find(first.source, "A.qevspk"), second_a);
}

TEST(DeviceRecordTest, AFileTheNewVersionNoLongerWritesStaysListedAsALeftover) {
  TempDir dir;
  const fs::path output = dir.path();
  write_device_file(output, "Low.json", "{\"low\": 1}");
  write_device_file(output, "High.json", "{\"high\": 1}");
  ASSERT_TRUE(update_device_record(
      output, RecordChange{{preset_writing("P", {{"Low.json", "{\"low\": 1}"}, {"High.json", "{\"high\": 1}"}})}, {}, {},
                           std::nullopt}));

  // The new version renamed "Low" to "Woofer".
  write_device_file(output, "Woofer.json", "{\"low\": 2}");
  // High.json keeps its name with new bytes, so it belongs to the new files and must not turn up
  // among the leftovers.
  write_device_file(output, "High.json", "{\"high\": 2}");
  const InstalledPreset renamed = preset_writing("P", {{"Woofer.json", "{\"low\": 2}"}, {"High.json", "{\"high\": 2}"}});
  ASSERT_TRUE(update_device_record(output, RecordChange{{renamed}, {}, {}, std::nullopt}));

  const auto record = read_device_record(output);
  ASSERT_TRUE(record);
  const InstalledPreset* entry = record->find(renamed.source, "P.qevspk");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->files, renamed.files);
  ASSERT_EQ(entry->leftovers.size(), 1u);
  // The leftover keeps the description of the old bytes, and Low.json itself is still on disk.
  EXPECT_EQ(entry->leftovers[0], recorded_file("Low.json", "{\"low\": 1}"));
}
