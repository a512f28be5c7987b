#include "convert/device_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "convert/output_files.h"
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

namespace {

// Strings of the bytes a record's text treats apart: escapes, controls, DEL,
// UTF-8 of each length, and bytes that are no UTF-8.
std::string odd_string(std::mt19937& random) {
  static const std::vector<std::string> pieces = {
      "Reef", " ", "12", ".json", "\"", "\\", "/", "\n", "\t", "\r", "\b", "\f", std::string(1, '\x01'), "\x1f",
      "\x7f", "\xC3\xB8", "\xE2\x82\xAC", "\xF0\x9F\x8E\xB5", "\xC0\xAF", "\xED\xA0\x80", "\xFF", "\xC3", "u00e9"};
  std::string text;
  const int count = static_cast<int>(random() % 4);
  for (int i = 0; i < count; ++i) {
    text += pieces[random() % pieces.size()];
  }
  return text;
}

RecordedFile odd_file(std::mt19937& random, bool plain) {
  RecordedFile file;
  file.name = plain ? "F" + std::to_string(random() % 100) + ".json" : odd_string(random);
  file.size = random() % 3 == 0 ? 0 : random();
  file.sha256 = random() % 5 == 0 ? "short" : kHash;
  if (random() % 3 == 0) {
    file.folder = plain ? "Old" : odd_string(random);
  }
  if (random() % 2 == 0) {
    file.modified = static_cast<std::int64_t>(random()) * (random() % 2 == 0 ? -1000000007 : 1);
  }
  return file;
}

// A record of up to three presets, of plain names or odd strings.
DeviceRecord odd_record(std::mt19937& random, bool plain) {
  DeviceRecord record;
  const int count = static_cast<int>(random() % 4);
  for (int i = 0; i < count; ++i) {
    InstalledPreset preset;
    preset.preset_name = plain ? "Preset " + std::to_string(i) : odd_string(random);
    preset.source = plain ? "https://bank.example.com" : odd_string(random);
    preset.bundle = odd_file(random, plain);
    if (random() % 2 == 0) {
      preset.version_timestamp = random() % 3 == 0 ? 0 : 1700000000u + random();
    }
    if (random() % 2 == 0) {
      preset.manifest_timestamp = random() % 3 == 0 ? std::numeric_limits<std::uint64_t>::max() : random();
    }
    preset.device_folder = plain ? "Halden Sonic - Arc" : odd_string(random);
    for (int f = static_cast<int>(random() % 3); f > 0; --f) {
      preset.files.push_back(odd_file(random, plain));
    }
    for (int f = static_cast<int>(random() % 2); f > 0; --f) {
      preset.leftovers.push_back(odd_file(random, plain));
    }
    record.presets.push_back(std::move(preset));
  }
  return record;
}

void expect_same_answer(const std::string& text) {
  const auto direct = parse_device_record(text);
  const auto schema = parse_device_record_with_schema(text);
  ASSERT_EQ(direct.ok(), schema.ok()) << text;
  if (direct) {
    EXPECT_EQ(direct->presets, schema->presets) << text;
  } else {
    EXPECT_EQ(direct.error().kind, schema.error().kind) << text;
    EXPECT_EQ(direct.error().detail, schema.error().detail) << text;
  }
}

}  // namespace

// The record's text is written directly; it must be what the schema's JSON
// generator makes of the same record, byte for byte, or nothing when the
// generator gives nothing (a string that is not UTF-8).
TEST(DeviceRecordTest, TheTextIsTheSchemaGeneratorsByteForByte) {
  std::mt19937 random(7);
  int empty = 0;
  for (int i = 0; i < 400; ++i) {
    const DeviceRecord record = odd_record(random, i % 2 == 0);
    const std::string text = device_record_text(record);
    ASSERT_EQ(text, device_record_text_as_generated(record));
    empty += text.empty() ? 1 : 0;
  }
  EXPECT_GT(empty, 0) << "some records hold strings that are not UTF-8";
  EXPECT_EQ(device_record_text(DeviceRecord{}), device_record_text_as_generated(DeviceRecord{}));
}

// The record's text is read directly when it is plain JSON of the record's
// shape; whatever the text, the answer must be the schema parser's: the
// same record, or the same refusal with the same reason.
TEST(DeviceRecordTest, TheRecordReadsAsTheSchemaParserReadsIt) {
  std::mt19937 random(11);
  std::vector<std::string> texts;
  for (int i = 0; i < 60; ++i) {
    const std::string text = device_record_text(odd_record(random, i % 3 != 0));
    if (!text.empty()) {
      texts.push_back(text);
    }
  }
  const std::string good = record_with(kBundle + R"(, "device_folder": "D", "files": [ { "name": "L.json", )" +
                                       R"("size": 2, "sha256": ")" + kHash + R"(", "modified": -5 } ])");
  ASSERT_TRUE(parse_device_record(good));
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\"size\": 2", "\"size\": 02"}, {"\"size\": 2", "\"size\": -2"}, {"\"size\": 2", "\"size\": 2.0"},
           {"\"size\": 2", "\"size\": 2e0"}, {"\"size\": 2", "\"size\": \"2\""}, {"\"size\": 2", "\"size\": null"},
           {"\"size\": 2", "\"size\": 18446744073709551615"}, {"\"size\": 2", "\"size\": 18446744073709551616"},
           {"\"size\": 2", "\"size\": 2, \"size\": 3"}, {"\"size\": 2", "size: 2"}, {"-5", "-0"}, {"-5", "--5"},
           {"-5", "-9223372036854775808"}, {"-5", "9223372036854775807"}, {"-5", "9223372036854775808"},
           {"\"L.json\"", "\"L\\u002ejson\""}, {"\"L.json\"", "\"L\\/json\""}, {"\"L.json\"", "\"L\\x2ejson\""},
           {"\"L.json\"", "\"L\\njson\""}, {"\"L.json\"", "\"L\x7fjson\""}, {"\"L.json\"", "\"L\x01json\""},
           {"\"L.json\"", "\"L\xC3\xB8.json\""}, {"\"L.json\"", "\"L\xC3.json\""}, {"\"L.json\"", "\"L\xED\xA0\x80\""},
           {"\"L.json\"", "\"L\xF4\x90\x80\x80\""}, {"\"L.json\"", "\"nul.json\""}, {"\"L.json\", ", ""},
           {"\"L.json\", ", "\"name\": \"L\", \"name\": \"M\", "}, {"\"modified\": -5", "\"other\": 1"},
           {" } ]", ", } ]"}, {" } ]", " }, ]"}, {"{ \"format\"", "/* c */ { \"format\""},
           {"{ \"format\"", "\xEF\xBB\xBF{ \"format\""}, {"\"source\": \"s\", ", ""}, {"\"D\"", "\"D\" // c\n"},
           {"\"presets\": [", "\"presets\": null, \"x\": ["}, {"\"device_folder\": \"D\", ", "\"leftovers\": [], "},
           {"\"format\"", "\"format\": \"x\", \"format\""}, {" ] }", " ] } {}"}, {" ] }", " ] }\n \t\r"}}) {
    texts.push_back(replaced(from, to));
  }
  // Every byte of the plain text changed, left out or doubled.
  const std::string marks = "{}[],:\"\\ -09ez\x01\x7f\xc3";
  for (std::size_t at = 0; at < good.size(); ++at) {
    std::string changed = good;
    changed[at] = marks[random() % marks.size()];
    texts.push_back(changed);
    texts.push_back(good.substr(0, at) + good.substr(at + 1));
    texts.push_back(good.substr(0, at) + good[at] + good.substr(at));
  }
  for (const std::string& text : texts) {
    expect_same_answer(text);
  }
}

// The quick check compares the time one lstat gives with the recorded one,
// which the write learned from the new file's descriptor: both must count
// as std::filesystem::last_write_time does.
TEST(DeviceRecordTest, AFilesTimeIsCountedAsTheFileClockCountsIt) {
  TempDir dir;
  const fs::path file = dir.path() / "L.json";
  write_file(file, "{}");
  for (const struct timespec time : {timespec{1767225600, 123456789}, timespec{86399, 999999999},
                                     timespec{-86400, 5}, timespec{4102444800, 1}}) {
    const struct timespec times[2] = {time, time};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    const FileFacts facts = file_facts(file);
    ASSERT_EQ(facts.kind, FileFacts::Kind::regular);
    EXPECT_EQ(facts.size, 2u);
    ASSERT_TRUE(modification_ticks(file));
    EXPECT_EQ(facts.modified, modification_ticks(file)) << time.tv_sec;
    const auto identity = file_identity(file);
    ASSERT_TRUE(identity);
    EXPECT_EQ(modification_ticks_of(*identity), modification_ticks(file)) << time.tv_sec;
  }
  EXPECT_EQ(file_facts(dir.path() / "none").kind, FileFacts::Kind::missing);
  EXPECT_EQ(file_facts(file / "below").kind, FileFacts::Kind::missing) << "as symlink_status tells";
  EXPECT_EQ(file_facts(dir.path()).kind, FileFacts::Kind::other);
  fs::create_symlink(file, dir.path() / "link");
  EXPECT_EQ(file_facts(dir.path() / "link").kind, FileFacts::Kind::other) << "a link as itself";
}

// A run that finds the record holding the very bytes it read at its start
// takes it as the record it saw; once another run wrote in the meantime,
// the record on disk is read again and its presets are kept.
TEST(DeviceRecordTest, ARecordRewrittenSinceTheRunReadItIsReadAgain) {
  TempDir dir;
  const fs::path output = dir.path();
  const InstalledPreset a = preset_writing("A", {{"A.json", "{\"a\": 1}"}});
  write_device_file(output, "A.json", "{\"a\": 1}");
  ASSERT_TRUE(update_device_record(output, RecordChange{{a}, {}, {}, std::nullopt}));
  std::string text;
  const auto seen = read_device_record(output, &text);
  ASSERT_TRUE(seen);
  EXPECT_EQ(text, read_file(output / kDeviceRecordFileName));

  // Another run records B meanwhile.
  const InstalledPreset b = preset_writing("B", {{"B.json", "{\"b\": 1}"}});
  write_device_file(output, "B.json", "{\"b\": 1}");
  ASSERT_TRUE(update_device_record(output, RecordChange{{b}, {}, {}, std::nullopt}));

  // This run replaced A's file since, so the record keeps A as it is.
  InstalledPreset a2 = preset_writing("A", {{"A.json", "{\"a\": 2}"}});
  ASSERT_TRUE(update_device_record(output, RecordChange{{a2}, {}, {}, *seen, text}));
  auto record = read_device_record(output);
  ASSERT_TRUE(record);
  ASSERT_EQ(record->presets.size(), 2u) << "B, which the other run recorded, stays";
  EXPECT_EQ(*record->find(a.source, "A.qevspk"), a) << "A's file on disk is not the one this run wrote";

  // With the record as read, the run's presets are taken as written.
  std::string now;
  const auto again = read_device_record(output, &now);
  ASSERT_TRUE(again);
  a2.version_timestamp = 1700000002;
  ASSERT_TRUE(update_device_record(output, RecordChange{{a2}, {}, {}, *again, now}));
  record = read_device_record(output);
  ASSERT_TRUE(record);
  EXPECT_EQ(*record->find(a.source, "A.qevspk"), a2);
  EXPECT_NE(record->find(a.source, "B.qevspk"), nullptr);
}
