/*
 * Tests the metadata rules at three depths: through load_speaker_preset_info_json with its log
 * lines, through the check alone on metadata built in memory or parsed without validation, and
 * through create, which must skip a rejected file. Most inputs come from json_with, which applies
 * a few changes to metadata that passes, so a row states only what differs. The tables also pin
 * the order of the checks, because some rows break more than one rule and expect only the first
 * reason. The fixture supplies the temporary folder and the context with its schemas and
 * configuration.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/file_io.h"
#include "presets/metadata_validation.h"
#include "presets/preset_bank_fixture.h"
#include "qev-config_generated.h"
#include "qev-presets_generated.h"

using namespace testing_support;
using namespace preset_testing;

namespace {

// The check's outcome as create logs it: empty when the metadata passes.
std::string rejection_of(const tolvek::qev::SpeakerPresetInfo* info, const tolvek::qev::Config* config) {
  const auto checked = check_metadata(info, config);
  // An empty string can stand for acceptance because each rule has a text of its own that is not
  // empty.
  return checked ? std::string() : rejection_log_text(checked.error());
}

using Fields = std::vector<std::pair<std::string, std::string>>;
// A change sets a field to a JSON value, or removes it with nullopt.
using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Values are raw JSON text with their own quotes or brackets, so strings, numbers, booleans and
// arrays are all handled alike. Unchanged, these fields pass the fixture's configuration, as the
// "known speaker" row confirms; if they did not, rows expecting a later reason would stop at an
// earlier one.
const Fields kBaseMetadata = {
    {"preset_name", R"("Reef 12 Main")"},
    {"speaker_brand", R"("Halden Sonic")"},
    {"speaker_family", R"("Reef")"},
    {"speaker_model", R"("Reef 12")"},
    {"compatible_devices", R"(["KEEL4 Compact", "KEEL4 Rack"])"},
    {"file_names", R"(["reef.rqspkr"])"},
};

// Starts from a copy of the base fields and applies the changes in order. {"speaker_brand", {}}
// drops the brand, {"speaker_brand", "\"X\""} replaces it, and {"steering", "true"}, which the
// base lacks, is added.
std::string json_with(const Changes& changes) {
  Fields fields = kBaseMetadata;
  for (const auto& change : changes) {
    const auto& [key, value] = change;
    // The lambda reads change.first instead of `key`, because C++17 does not let a lambda capture
    // a structured binding.
    auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& field) { return field.first == change.first; });
    // The old field goes before the new one is appended; otherwise the object would hold the same
    // key twice. The field moves to the end, which has no meaning in a JSON object.
    if (it != fields.end()) fields.erase(it);
    if (value) fields.emplace_back(key, *value);
  }
  std::string json = "{";
  for (const auto& [key, value] : fields) {
    // A size of 1 means only the opening brace is there, so the first field gets no comma: "{"
    // becomes "{ "preset_name": ..." and the following fields start with ", ".
    json += (json.size() > 1 ? ", \"" : " \"") + key + "\": " + value;
  }
  return json + " }";
}

// The last line expected for a rejected file. It starts with the log level, as LogCapture gives
// its lines, and ends with the name of the file the test below writes, so the two must change
// together.
constexpr const char* kErrorInFile = "error FlatBuffersWrapper::load_speaker_preset_info_json - ERROR in meta.json";

}  // namespace

class MetadataValidationTest : public PresetBankTest {};

TEST_F(MetadataValidationTest, RejectionsLogTheFirstReasonThenTheFileName) {
  struct Row {
    const char* name;
    Changes changes;
    // nullptr: accepted; "": rejected without a reason line of its own.
    const char* reason;
  };
  // Rows with two possible complaints fix the order of the checks. An absent brand beside the
  // unknown family "Nope" reports the brand. Steering and bridged on two channels with one file
  // reports the steering rule, since 1 differs from 2, while the bridged rule would be met. The
  // accepted row with both flags leaves num_channels out, which reads as 1 and matches its single
  // file.
  const Row rows[] = {
      {"known speaker", {}, nullptr},
      {"blank preset without speaker",
       {{"is_blank_preset", "true"}, {"speaker_brand", {}}, {"speaker_family", {}}, {"speaker_model", {}}},
       nullptr},
      {"blanks and punctuation in the name", {{"preset_name", R"("Reef 12 (v2) - Main, Ω")"}}, nullptr},
      {"no device and no file lists", {{"compatible_devices", {}}, {"file_names", {}}}, nullptr},
      {"steering with as many files as channels",
       {{"steering", "true"}, {"num_channels", "3"}, {"file_names", R"(["a", "b", "c"])"}},
       nullptr},
      {"steering and bridged with one file", {{"steering", "true"}, {"bridged", "true"}}, nullptr},
      {"brand in other letter case",
       {{"speaker_brand", R"("halden sonic")"}},
       "error ERROR: speaker brand halden sonic unknown"},
      {"brand with trailing blank",
       {{"speaker_brand", R"("Halden Sonic ")"}},
       "error ERROR: speaker brand Halden Sonic  unknown"},
      {"brand absent",
       {{"speaker_brand", {}}, {"speaker_family", R"("Nope")"}},
       "error ERROR: speaker brand NONE unknown"},
      {"family spelled apart", {{"speaker_family", R"("Tide Line")"}}, "error ERROR: speaker family Tide Line unknown"},
      {"model absent", {{"speaker_model", {}}}, "error ERROR: speaker model NONE unknown"},
      {"second device unknown",
       {{"compatible_devices", R"(["KEEL4 Rack", "KEEL4 Mini", "Other"])"}},
       "error ERROR: compatible device in preset KEEL4 Mini unknown/unsupported"},
      {"blank preset with unknown device",
       {{"is_blank_preset", "true"}, {"compatible_devices", R"(["KEEL9"])"}},
       "error ERROR: compatible device in preset KEEL9 unknown/unsupported"},
      {"steering without num_channels and two files",
       {{"steering", "true"}, {"file_names", R"(["a", "b"])"}},
       "error ERROR: steering preset has 2 preset files for 1 channels"},
      {"bridged with two files",
       {{"bridged", "true"}, {"file_names", R"(["a", "b"])"}},
       "error ERROR: bridged preset has 2 preset files instead of one"},
      {"bridged without file list",
       {{"bridged", "true"}, {"file_names", {}}},
       "error ERROR: bridged preset has 0 preset files instead of one"},
      {"steering and bridged on two channels",
       {{"steering", "true"}, {"bridged", "true"}, {"num_channels", "2"}},
       "error ERROR: steering preset has 1 preset files for 2 channels"},
      {"empty name", {{"preset_name", R"("")"}}, R"(error ERROR: preset_name "" is not a valid file name)"},
      {"dot", {{"preset_name", R"(".")"}}, R"(error ERROR: preset_name "." is not a valid file name)"},
      {"dot dot", {{"preset_name", R"("..")"}}, R"(error ERROR: preset_name ".." is not a valid file name)"},
      {"slash",
       {{"preset_name", R"("../escape")"}},
       R"(error ERROR: preset_name "../escape" is not a valid file name)"},
      {"backslash", {{"preset_name", R"("a\\b")"}}, R"(error ERROR: preset_name "a\\b" is not a valid file name)"},
      {"control character",
       {{"preset_name", R"("line\nbreak")"}},
       R"(error ERROR: preset_name "line\nbreak" is not a valid file name)"},
      {"preset file in the parent folder",
       {{"file_names", R"(["ok.rqspkr", "../secret"])"}},
       R"(error ERROR: file name "../secret" is not a valid file name)"},
      {"preset file by absolute path",
       {{"file_names", R"(["/etc/passwd"])"}},
       R"(error ERROR: file name "/etc/passwd" is not a valid file name)"},
      {"preset file in a subfolder",
       {{"file_names", R"(["sub\\x.rqspkr"])"}},
       R"(error ERROR: file name "sub\\x.rqspkr" is not a valid file name)"},
      {"empty preset file name", {{"file_names", R"([""])"}}, R"(error ERROR: file name "" is not a valid file name)"},
  };
  const fs::path path = dir.path() / "meta.json";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(path, json_with(row.changes));
    // A new capture for each row, so the lines compared below come from this load alone.
    LogCapture log("FBW");
    // Holds the parsed metadata that `info` points into, so it is declared in the same scope and
    // before it.
    std::vector<std::uint8_t> buffer;
    const auto* info = load_speaker_preset_info_json(context, path, buffer);
    const auto lines = log.lines();
    if (row.reason == nullptr) {
      EXPECT_NE(info, nullptr);
      // Accepted metadata must also be silent; a stray line fails the row even though a root came
      // back.
      EXPECT_TRUE(lines.empty()) << log.text();
      continue;
    }
    EXPECT_EQ(info, nullptr);
    std::vector<std::string> expected;
    if (*row.reason != '\0') expected.push_back(row.reason);
    expected.push_back(kErrorInFile);
    // Comparing the whole list fixes the order, reason before file line, and catches additional
    // lines as well.
    EXPECT_EQ(lines, expected);
  }
}

// The reason is printed as it is (verify's problem lines), so the names in
// it come escaped.
TEST_F(MetadataValidationTest, NamesInTheReasonAreEscaped) {
  struct Row {
    const char* name;
    // A plain function pointer is enough, as the lambdas in the table capture nothing; each one
    // overwrites a single field.
    void (*set)(tolvek::qev::SpeakerPresetInfoT&, const std::string&);
    const char* reason;
  };
  const Row rows[] = {
      {"brand", [](tolvek::qev::SpeakerPresetInfoT& info, const std::string& text) { info.speaker_brand = text; },
       "ERROR: speaker brand Reef\\x1b[2J\\u202e\\u009b unknown"},
      {"family", [](tolvek::qev::SpeakerPresetInfoT& info, const std::string& text) { info.speaker_family = text; },
       "ERROR: speaker family Reef\\x1b[2J\\u202e\\u009b unknown"},
      {"model", [](tolvek::qev::SpeakerPresetInfoT& info, const std::string& text) { info.speaker_model = text; },
       "ERROR: speaker model Reef\\x1b[2J\\u202e\\u009b unknown"},
      {"device",
       [](tolvek::qev::SpeakerPresetInfoT& info, const std::string& text) { info.compatible_devices = {text}; },
       "ERROR: compatible device in preset Reef\\x1b[2J\\u202e\\u009b unknown/unsupported"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Built with the object API instead of JSON, so the bytes reach the check exactly as written
    // here, with no parser in between.
    tolvek::qev::SpeakerPresetInfoT info;
    // The fields not under test must be known to the configuration. The device row depends on it
    // most, since brand, family and model are checked before any device.
    info.preset_name = "Reef 12 Main";
    info.speaker_brand = "Halden Sonic";
    info.speaker_family = "Reef";
    info.speaker_model = "Reef 12";
    row.set(info, "Reef\x1b[2J\xE2\x80\xAE\xC2\x9B");
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(tolvek::qev::SpeakerPresetInfo::Pack(builder, &info));
    // The root points into the builder's memory, so the check has to run while `builder` is still
    // in scope.
    EXPECT_EQ(rejection_of(flatbuffers::GetRoot<tolvek::qev::SpeakerPresetInfo>(builder.GetBufferPointer()),
                                 context.config),
              row.reason);
  }
}

TEST_F(MetadataValidationTest, TheCheckNeedsTheConfigurationsLists) {
  // This configuration leaves out speaker_brands and known_devices, so both lists are absent
  // instead of empty.
  write_file(dir.path() / "lists.json", R"({ "speaker_families": ["Reef"], "speaker_models": ["Reef 12"] })");
  std::vector<std::uint8_t> config_buffer;
  const auto* no_brands = context.load_and_verify_json<tolvek::qev::Config>((dir.path() / "lists.json").string(),
                                                                            context.config_schema, config_buffer);
  ASSERT_NE(no_brands, nullptr);

  write_file(dir.path() / "meta.json", json_with({}));
  std::vector<std::uint8_t> buffer;
  // Parses without the validation step, so that the same metadata can then be checked against two
  // configurations.
  ASSERT_TRUE(context.parse_json_as_schema((dir.path() / "meta.json").string(), context.presets_schema, buffer));
  const auto* info = tolvek::qev::GetSpeakerPresetInfo(buffer.data());

  LogCapture log("FBW");
  // Both calls write to one capture, and the lines are compared in call order. Only the second has
  // the "ERROR: " prefix, because a missing configuration is logged without it.
  EXPECT_FALSE(verify_speaker_preset_info(info, nullptr));
  EXPECT_FALSE(verify_speaker_preset_info(info, no_brands));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"error There is no configuration loaded so the preset can't be verified",
                                      "error ERROR: speaker brand Halden Sonic unknown"}));

  // A blank preset without devices passes even a configuration without devices.
  write_file(dir.path() / "meta.json", json_with({{"is_blank_preset", "true"}, {"compatible_devices", "[]"}}));
  // Reuses `buffer`, so the earlier `info` is not read again from here on; the root is fetched
  // anew for the check.
  ASSERT_TRUE(context.parse_json_as_schema((dir.path() / "meta.json").string(), context.presets_schema, buffer));
  // Being blank skips the absent brand list, and the loop over an empty device list never looks at
  // the absent known_devices.
  EXPECT_TRUE(verify_speaker_preset_info(tolvek::qev::GetSpeakerPresetInfo(buffer.data()), no_brands));
}

TEST_F(MetadataValidationTest, RejectedFileIsSkippedWithItsName) {
  // Sets up a preset first and then replaces its metadata with one naming an unknown model, so the
  // metadata is what create has to refuse.
  const fs::path metadata = write_preset(dir.path(), "Reef 12 Main", {"reef.rqspkr"});
  write_file(metadata, json_with({{"speaker_model", R"("Reef 99")"}}));
  // The skip message is logged at info level, so the capture asks for that level.
  LogCapture log("FBW", "info");
  EXPECT_FALSE(create(metadata));
  // Only the last line is compared; what was logged before it is covered by the table test above.
  EXPECT_EQ(log.lines().back(), "info File Reef 12 Main.json is not valid speaker preset metadata. Skipping.");
  // A rejected file must leave nothing behind: neither its bundle nor a manifest.
  EXPECT_FALSE(fs::exists(bundle_path("Reef 12 Main")));
  EXPECT_FALSE(fs::exists(manifest_path()));
}

// Every name that becomes a file (the bundle, the device folder, the device
// files) must be a plain file name on every platform, UTF-8 without control
// characters of either set, and no longer than Linux and Windows take.
TEST_F(MetadataValidationTest, NamesThatSomePlatformCannotWriteAreRejected) {
  // The numbers in these names are the length of the whole folder name, not of the family. "Halden
  // Sonic - " has 15 bytes, so 240 letters give 255 and one more gives 256.
  const std::string family_255(kMaxFileNameBytes - std::string("Halden Sonic - ").size(), 'f');
  const std::string family_256 = family_255 + "f";
  // The odd families are listed on purpose. If they were not, the vocabulary check would reject
  // them as unknown and the folder name rules would never be reached.
  write_file(dir.path() / "lists.json",
             R"({ "speaker_brands": ["Halden Sonic"], "speaker_families": ["Reef", "Re/ef", "Re\u009b_ef", ")" +
                 family_255 + R"(", ")" + family_256 + R"("], "speaker_models": ["Reef 12"],)"
                 R"( "known_devices": ["KEEL4 Compact", "KEEL4 Rack"] })");
  std::vector<std::uint8_t> config_buffer;
  const auto* config = context.load_and_verify_json<tolvek::qev::Config>((dir.path() / "lists.json").string(),
                                                                         context.config_schema, config_buffer);
  ASSERT_NE(config, nullptr);

  const std::string name_248(248, 'x');  // with ".qevspk" 255 bytes
  // 125 letters of two bytes each are 250 bytes, and ".qevspk" makes 257. A check counting letters
  // would see 132 and accept the name.
  const std::string letters_125 = [] {   // 250 bytes of two-byte letters
    std::string text;
    for (int i = 0; i < 125; ++i) text += "\xc3\xa9";
    return text;
  }();
  // Only 252 bytes as listed, but ".bin" gives way to the longer ".rqspkr", which makes 248 + 7 =
  // 255 on the device.
  const std::string file_255 = std::string(248, 'c') + ".bin";  // stored as 248 + ".rqspkr"
  const std::string too_long = " bytes long, more than the 255 bytes a file name may have";
  struct Row {
    const char* name;
    Changes changes;
    std::string reason;  // empty: accepted
  };
  // Limits are tested from both sides, 255 bytes accepted and 256 refused. The blank preset passes
  // with the family that fails two rows earlier for a normal one, as its folder name does not come
  // from the family. The 256-byte device file stands second in its list, behind a good name, so
  // the check has to go past the first entry. Expected names go through quoted because the reasons
  // print them that way.
  const Row rows[] = {
      {"bundle file name of 255 bytes", {{"preset_name", '"' + name_248 + '"'}}, ""},
      {"bundle file name of 256 bytes",
       {{"preset_name", '"' + name_248 + "x\""}},
       "ERROR: bundle file name " + quoted(name_248 + "x.qevspk") + " is 256" + too_long},
      {"bundle file name of 257 bytes in 125 letters",
       {{"preset_name", '"' + letters_125 + '"'}},
       "ERROR: bundle file name " + quoted(letters_125 + ".qevspk") + " is 257" + too_long},
      {"C1 control in the preset name",
       {{"preset_name", R"("Reef\u009b[31m")"}},
       "ERROR: preset_name " + quoted("Reef\xc2\x9b[31m") + " is not a valid file name"},
      {"device folder name of 255 bytes", {{"speaker_family", '"' + family_255 + '"'}}, ""},
      {"device folder name of 256 bytes",
       {{"speaker_family", '"' + family_256 + '"'}},
       "ERROR: device folder name " + quoted("Halden Sonic - " + family_256) + " is 256" + too_long},
      {"slash in the device folder name",
       {{"speaker_family", R"("Re/ef")"}},
       "ERROR: device folder name " + quoted("Halden Sonic - Re/ef") + " is not a valid file name"},
      {"C1 control in the device folder name",
       {{"speaker_family", R"("Re\u009b_ef")"}},
       "ERROR: device folder name " + quoted("Halden Sonic - Re\xc2\x9b_ef") + " is not a valid file name"},
      {"blank preset in the factory folder",
       {{"is_blank_preset", "true"}, {"speaker_family", '"' + family_256 + '"'}},
       ""},
      {"device file name of 255 bytes", {{"file_names", "[\"" + file_255 + "\"]"}}, ""},
      {"device file name of 256 bytes",
       {{"file_names", "[\"a.bin\", \"c" + file_255 + "\"]"}},
       "ERROR: device file name " + quoted("c" + std::string(248, 'c') + ".rqspkr") + " is 256" + too_long},
      {"C1 control in a file name",
       {{"file_names", R"(["L\u0085.bin"])"}},
       "ERROR: file name " + quoted("L\xc2\x85.bin") + " is not a valid file name"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(dir.path() / "meta.json", json_with(row.changes));
    std::vector<std::uint8_t> buffer;
    ASSERT_TRUE(context.parse_json_as_schema((dir.path() / "meta.json").string(), context.presets_schema, buffer));
    // Uses the configuration written above and not the fixture's, which need not list these
    // families. For accepted rows both sides are empty.
    EXPECT_EQ(rejection_of(tolvek::qev::GetSpeakerPresetInfo(buffer.data()), config), row.reason);
  }
}
