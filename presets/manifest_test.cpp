#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <flatbuffers/idl.h>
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

tolvek::qev::SpeakerPresetManifestT manifest_of(const Entries& entries, std::uint64_t version_timestamp) {
  tolvek::qev::SpeakerPresetManifestT manifest;
  for (const auto& [name, timestamp] : entries) {
    auto entry = std::make_unique<tolvek::qev::SpeakerPresetVersionT>();
    entry->preset_name = name;
    entry->version_timestamp = timestamp;
    manifest.speaker_presets.push_back(std::move(entry));
  }
  manifest.version_timestamp = version_timestamp;
  return manifest;
}

// The bytes the generated object interface packs for `manifest`.
std::string packed_by_object_interface(const tolvek::qev::SpeakerPresetManifestT& manifest) {
  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(tolvek::qev::SpeakerPresetManifest::Pack(builder, &manifest));
  return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
}

// The strict JSON the library's generic text printer makes of a manifest
// buffer, or nullopt when it refuses the buffer.
std::optional<std::string> printed_by_library(const FlatBuffersWrapper& context, const std::string& bytes) {
  flatbuffers::Parser parser;
  parser.opts.strict_json = true;
  parser.Deserialize(context.presets_schema);
  parser.SetRootType("tolvek.qev.SpeakerPresetManifest");
  std::string text;
  if (flatbuffers::GenText(parser, bytes.data(), &text) != nullptr) {
    return std::nullopt;
  }
  return text;
}

// Preset names of every kind the JSON printer must escape, plus plain ones.
const std::vector<std::string> kAwkwardNames = {"Reef 12 Main",
                                                "",
                                                "Tide \"Line\"",
                                                "back\\slash",
                                                "tab\there",
                                                "new\nline",
                                                "bell\x07",
                                                "nul\0inside",
                                                "slash/ok",
                                                "del\x7f",
                                                "Caf\xc3\xa9 \xe2\x82\xac",
                                                "emoji \xf0\x9f\x94\x8a",
                                                "~!@#$%^&*()_+{}|:<>?",
                                                std::string(300, 'x')};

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
  EXPECT_EQ(json.rfind(text_file_bytes("{\n  \"speaker_presets\": [\n    {\n      \"preset_name\": \"Y\","), 0), 0u)
      << json;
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
  EXPECT_NE(
      flatbuffers::GetRoot<tolvek::qev::SpeakerPresetBundle>(stamped.data())->metadata()->version_timestamp().value(),
      5u);
  EXPECT_GE(load_manifest(path_text(manifest_path()))->version_timestamp, entries[1].second);
}

// The bank folder is the output folder create is given, whatever preset
// bank folder the context names: the bundle, the lock and the manifest lie
// together, and a later update finds the entries of the earlier ones.
TEST_F(ManifestTest, BundleLockAndManifestLieInTheOutputFolder) {
  const fs::path elsewhere = make_folder("elsewhere");
  const FlatBuffersWrapper other(folders_of(dir.path(), elsewhere), false);
  ManifestWriter other_writer(other);
  const std::string output = path_text(bank);
  ASSERT_TRUE(create_preset_bundle(other, other_writer, write_preset(dir.path(), "Reef", {"main.bin"}), output));
  ASSERT_TRUE(create_preset_bundle(other, other_writer, write_preset(dir.path(), "Tide", {}), output));

  EXPECT_TRUE(fs::exists(bundle_path("Reef")));
  EXPECT_TRUE(fs::exists(bank / (std::string(kManifestFileName) + ".lock")));
  EXPECT_EQ(names_of(manifest_entries()), (std::vector<std::string>{"Reef", "Tide"}));
  EXPECT_TRUE(fs::exists(json_copy_path()));
  EXPECT_TRUE(fs::is_empty(elsewhere));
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
                               "error ManifestWriter::update_manifest - ERROR: kept the unreadable manifest as " +
                                   copy.string()}));
    EXPECT_EQ(read_file(copy), row.content);
    EXPECT_EQ(names_of(manifest_entries()), std::vector<std::string>{"New"});
  }
  EXPECT_EQ(read_file(earlier_copy), "an earlier copy");
}

TEST_F(ManifestTest, FailedWritesAreReportedAndAnswered) {
  const fs::path missing = dir.path() / "missing";
  tolvek::qev::SpeakerPresetManifestT manifest;
  LogCapture log("FBW");
  EXPECT_FALSE(writer.save_manifest(path_text(missing), manifest));
  // The JSON copy is not written for a manifest that is not there.
  // The manifest's path is the folder's text, "/" and the file name.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"error ManifestWriter::save_manifest - ERROR: failed to write " +
                                                  path_text(missing) + "/" + kManifestFileName +
                                                  ": No such file or directory"});
}

TEST_F(ManifestTest, SavedFilesAreWhatTheObjectInterfaceAndTheLibraryPrinterMake) {
  std::mt19937_64 random(7);
  const std::uint64_t timestamps[] = {0, 1, 5, 4294967295u, 18446744073709551615u};
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE(round);
    Entries entries;
    const int count = round % 9 == 0 ? 0 : static_cast<int>(random() % 12) + 1;
    for (int i = 0; i < count; ++i) {
      std::string name = kAwkwardNames[random() % kAwkwardNames.size()];
      if (round % 2 == 0 && !name.empty()) name += " " + std::to_string(i);
      const std::uint64_t timestamp = round % 3 == 0 ? timestamps[random() % 5] : 1700000000u + random() % 100000;
      entries.emplace_back(name, timestamp);
    }
    const std::uint64_t version = round % 7 == 0 ? 0 : 1800000000u + static_cast<std::uint64_t>(round);
    const auto manifest = manifest_of(entries, version);

    ASSERT_TRUE(writer.save_manifest(path_text(bank), manifest));
    const std::string expected = packed_by_object_interface(manifest);
    EXPECT_EQ(read_file(manifest_path()), expected);
    const auto text = printed_by_library(context, expected);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(read_file(json_copy_path()), text_file_bytes(*text));
  }
}

// A manifest holding a name that is not UTF-8 (written by another program)
// has no JSON copy: every update removes the outdated one, and once the
// manifest prints again the copy follows it again.
TEST_F(ManifestTest, JsonCopyFollowsEveryUpdateOrIsRemoved) {
  ASSERT_TRUE(create(write_preset(dir.path(), "Good", {})));
  ASSERT_TRUE(fs::exists(json_copy_path()));
  write_file(manifest_path(), packed_by_object_interface(manifest_of({{"Good", 3}, {"bad \xff\xfe", 4}}, 10)));
  const std::string manifest_text = path_text(bank) + "/" + kManifestFileName;
  const std::string cannot_print = "error ManifestWriter::update_manifest - ERROR: " + manifest_text +
                                   " holds a preset name that is not valid UTF-8 and has no JSON copy; removing " +
                                   manifest_text + ".json";
  for (const char* name : {"First", "Second"}) {
    SCOPED_TRACE(name);
    LogCapture log("FBW", "warning");
    EXPECT_TRUE(create(write_preset(dir.path(), name, {})));
    EXPECT_EQ(log.lines(), std::vector<std::string>{cannot_print});
    EXPECT_FALSE(fs::exists(json_copy_path()));
  }

  write_file(manifest_path(), packed_by_object_interface(manifest_of({{"Good", 3}}, 11)));
  ASSERT_TRUE(create(write_preset(dir.path(), "Third", {})));
  const std::string written = read_file(manifest_path());
  EXPECT_EQ(names_of(manifest_entries()), (std::vector<std::string>{"Good", "Third"}));
  EXPECT_EQ(read_file(json_copy_path()), text_file_bytes(printed_by_library(context, written).value_or("(refused)")));
}

TEST_F(ManifestTest, EveryUpdateWritesWhatTheObjectInterfaceAndTheLibraryPrinterMake) {
  // The first bank keeps an entry without a name (no update can replace
  // it); in the second, the first update replaces the entry without a time
  // stamp, so that later manifests take the shape create writes, until
  // round 20 brings a 0 back.
  const Entries seeds[] = {{{"", 4}, {"Zero", 0}, {"Reef 12 Main", 6}}, {{"Zero", 0}, {"Reef 12 Main", 6}}};
  std::mt19937_64 random(11);
  int usual_shapes = 0;
  for (const Entries& seed : seeds) {
    Entries model = seed;
    ASSERT_TRUE(writer.save_manifest(path_text(bank), manifest_of(model, 1)));
    for (int round = 0; round < 30; ++round) {
      SCOPED_TRACE(round);
      tolvek::qev::SpeakerPresetInfoT info;
      info.preset_name = round == 0 ? "Zero" : kAwkwardNames[random() % kAwkwardNames.size()];
      if (info.preset_name.empty()) info.preset_name = "was empty";
      if (round == 0) info.version_timestamp = 77u;
      if (round % 4 == 3) info.version_timestamp = 1600000000u + random() % 1000;
      if (round == 20) info.version_timestamp = 0u;
      flatbuffers::FlatBufferBuilder builder;
      builder.Finish(tolvek::qev::SpeakerPresetInfo::Pack(builder, &info));
      const auto* metadata = flatbuffers::GetRoot<tolvek::qev::SpeakerPresetInfo>(builder.GetBufferPointer());
      const std::uint32_t creation = 1700000000u + static_cast<std::uint32_t>(round);

      writer.update_manifest(bank.string(), metadata, creation);

      Entries next;
      for (const auto& entry : model) {
        if (entry.first != info.preset_name) next.push_back(entry);
      }
      next.emplace_back(info.preset_name, info.version_timestamp.has_value() ? *info.version_timestamp : creation);
      model = next;
      const std::string written = read_file(manifest_path());
      const auto version =
          flatbuffers::GetRoot<tolvek::qev::SpeakerPresetManifest>(written.data())->version_timestamp();
      EXPECT_GE(version, now_seconds() - 5);
      const std::string expected = packed_by_object_interface(manifest_of(model, version));
      ASSERT_EQ(written, expected);
      const auto text = printed_by_library(context, expected);
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(read_file(json_copy_path()), text_file_bytes(*text));
      bool usual = true;
      for (const auto& entry : model) usual = usual && !entry.first.empty() && entry.second != 0;
      usual_shapes += usual ? 1 : 0;
    }
  }
  EXPECT_GT(usual_shapes, 10);
}

// The JSON copy of an update is made from the previous copy when the
// manifest read back is the one written last; duplicate names, the first and
// the last entry, and a manifest replaced behind the writer's back must all
// still give what the library's printer makes.
TEST_F(ManifestTest, UpdatesBuiltOnThePreviousCopyMatchTheLibraryPrinter) {
  Entries model = {{"A", 1}, {"Dup", 2}, {"B", 3}, {"Dup", 4}, {"C", 5}};
  ASSERT_TRUE(writer.save_manifest(path_text(bank), manifest_of(model, 9)));
  const auto update_and_check = [&](const std::string& name, std::uint32_t creation) {
    SCOPED_TRACE(name);
    tolvek::qev::SpeakerPresetInfoT info;
    info.preset_name = name;
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(tolvek::qev::SpeakerPresetInfo::Pack(builder, &info));
    writer.update_manifest(bank.string(),
                           flatbuffers::GetRoot<tolvek::qev::SpeakerPresetInfo>(builder.GetBufferPointer()), creation);
    Entries next;
    for (const auto& entry : model) {
      if (entry.first != name) next.push_back(entry);
    }
    next.emplace_back(name, creation);
    model = next;
    const std::string written = read_file(manifest_path());
    const auto version = flatbuffers::GetRoot<tolvek::qev::SpeakerPresetManifest>(written.data())->version_timestamp();
    ASSERT_EQ(written, packed_by_object_interface(manifest_of(model, version)));
    EXPECT_EQ(read_file(json_copy_path()), text_file_bytes(printed_by_library(context, written).value_or("(refused)")));
  };
  update_and_check("Dup", 10);                 // both duplicates leave
  update_and_check("A", 11);                   // the first entry
  update_and_check("A", 12);                   // the last entry
  update_and_check("Tide \"Line\" \\ 1", 13);  // escaped name, appended
  update_and_check("B", 14);                   // the middle
  update_and_check("Caf\xc3\xa9 \xe2\x82\xac", 15);

  // Another program replaces the manifest with one of as many entries: the
  // copy is printed anew.
  ASSERT_EQ(model.size(), 6u);
  model = {{"X", 7}, {"C", 8}, {"P", 1}, {"Q", 2}, {"R", 3}, {"S", 4}};
  write_file(manifest_path(), packed_by_object_interface(manifest_of(model, 20)));
  update_and_check("C", 16);
  update_and_check("Y", 17);
  update_and_check("X", 18);
  EXPECT_EQ(names_of(model), (std::vector<std::string>{"P", "Q", "R", "S", "C", "Y", "X"}));
}

// Links, pipes and folders come from POSIX calls here.
#ifndef _WIN32

// Anything but a regular file at the lock's name is neither followed nor
// waited on: the update fails and says why, and nothing outside the bank
// is made.
TEST_F(ManifestTest, ALockThatIsNoRegularFileFailsTheUpdate) {
  const fs::path lock = bank / (std::string(kManifestFileName) + ".lock");
  const fs::path outside = dir.path() / "nologin";
  const std::pair<const char*, std::function<void()>> rows[] = {
      {"link", [&] { fs::create_symlink(outside, lock); }},
      {"pipe", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); }},
      {"folder", [&] { fs::create_directory(lock); }},
  };
  for (const auto& [name, make] : rows) {
    SCOPED_TRACE(name);
    make();
    LogCapture log("FBW", "warning");
    EXPECT_FALSE(create(write_preset(dir.path(), "Reef", {})));
    EXPECT_EQ(log.lines().at(0), "error ManifestWriter::update_manifest - ERROR: " + lock.string() +
                                     " is not a regular file; the manifest is not updated");
    EXPECT_FALSE(fs::exists(manifest_path()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    fs::remove(lock);
  }
}

// flock needs only a descriptor opened for reading: the lock file is made
// readable by whoever may read the bank folder, whatever the umask.
TEST_F(ManifestTest, TheLockFileIsReadableByEveryoneWhoReadsTheBank) {
  fs::permissions(bank, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  const mode_t former = ::umask(077);
  const bool created = create(write_preset(dir.path(), "Reef", {}));
  ::umask(former);
  ASSERT_TRUE(created);
  const fs::perms perms = fs::status(bank / (std::string(kManifestFileName) + ".lock")).permissions();
  EXPECT_EQ(perms & (fs::perms::group_read | fs::perms::others_read), fs::perms::group_read | fs::perms::others_read);
}

// A lock another run holds is waited on with one line, then given up: the
// bundle is put in place only under the lock, so neither it nor the
// manifest is written.
TEST_F(ManifestTest, ALockHeldElsewhereIsWaitedOnAndThenGivenUp) {
  ASSERT_TRUE(create(write_preset(dir.path(), "Old", {})));
  const std::string manifest = read_file(manifest_path());
  const fs::path lock = bank / (std::string(kManifestFileName) + ".lock");
  // Another open file description of the lock file, as another run has.
  const int held = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ManifestWriter impatient(context, std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  LogCapture log("FBW", "warning");

  EXPECT_FALSE(create_preset_bundle(context, impatient, write_preset(dir.path(), "Reef", {}), path_text(bank)));
  ::close(held);

  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "warning Waiting for " + lock.string() + ", held by another run ...",
                "error ManifestWriter::update_manifest - ERROR: " + lock.string() +
                    " is still held by another run after 0 seconds; the manifest is not updated",
                "error build_preset_bundle - ERROR: " + bundle_path("Reef").string() +
                    " is not written, as the manifest cannot be updated"}));
  EXPECT_EQ(read_file(manifest_path()), manifest);
  EXPECT_FALSE(fs::exists(bundle_path("Reef")));
}

#endif  // _WIN32
