#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "presets/metadata_validation.h"
#include "presets/preset_bank_fixture.h"
#include "qev-config_generated.h"
#include "qev-presets_generated.h"

using namespace testing_support;
using namespace preset_testing;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;
// A change sets a field to a JSON value, or removes it with nullopt.
using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

const Fields kBaseMetadata = {
    {"preset_name", R"("Reef 12 Main")"},
    {"speaker_brand", R"("Halden Sonic")"},
    {"speaker_family", R"("Reef")"},
    {"speaker_model", R"("Reef 12")"},
    {"compatible_devices", R"(["KEEL4 Compact", "KEEL4 Rack"])"},
    {"file_names", R"(["reef.rqspkr"])"},
};

std::string json_with(const Changes& changes) {
  Fields fields = kBaseMetadata;
  for (const auto& [key, value] : changes) {
    auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& field) { return field.first == key; });
    if (it != fields.end()) fields.erase(it);
    if (value) fields.emplace_back(key, *value);
  }
  std::string json = "{";
  for (const auto& [key, value] : fields) {
    json += (json.size() > 1 ? ", \"" : " \"") + key + "\": " + value;
  }
  return json + " }";
}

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
    LogCapture log("FBW");
    std::vector<std::uint8_t> buffer;
    const auto* info = load_speaker_preset_info_json(context, path, buffer);
    const auto lines = log.lines();
    if (row.reason == nullptr) {
      EXPECT_NE(info, nullptr);
      EXPECT_TRUE(lines.empty()) << log.text();
      continue;
    }
    EXPECT_EQ(info, nullptr);
    std::vector<std::string> expected;
    if (*row.reason != '\0') expected.push_back(row.reason);
    expected.push_back(kErrorInFile);
    EXPECT_EQ(lines, expected);
  }
}

// The reason is printed as it is (verify's problem lines), so the names in
// it come escaped.
TEST_F(MetadataValidationTest, NamesInTheReasonAreEscaped) {
  struct Row {
    const char* name;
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
    tolvek::qev::SpeakerPresetInfoT info;
    info.preset_name = "Reef 12 Main";
    info.speaker_brand = "Halden Sonic";
    info.speaker_family = "Reef";
    info.speaker_model = "Reef 12";
    row.set(info, "Reef\x1b[2J\xE2\x80\xAE\xC2\x9B");
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(tolvek::qev::SpeakerPresetInfo::Pack(builder, &info));
    EXPECT_EQ(metadata_rejection(flatbuffers::GetRoot<tolvek::qev::SpeakerPresetInfo>(builder.GetBufferPointer()),
                                 context.config),
              row.reason);
  }
}

TEST_F(MetadataValidationTest, TheCheckNeedsTheConfigurationsLists) {
  write_file(dir.path() / "lists.json", R"({ "speaker_families": ["Reef"], "speaker_models": ["Reef 12"] })");
  std::vector<std::uint8_t> config_buffer;
  const auto* no_brands = context.load_and_verify_json<tolvek::qev::Config>((dir.path() / "lists.json").string(),
                                                                            context.config_schema, config_buffer);
  ASSERT_NE(no_brands, nullptr);

  write_file(dir.path() / "meta.json", json_with({}));
  std::vector<std::uint8_t> buffer;
  ASSERT_TRUE(context.parse_json_as_schema((dir.path() / "meta.json").string(), context.presets_schema, buffer));
  const auto* info = tolvek::qev::GetSpeakerPresetInfo(buffer.data());

  LogCapture log("FBW");
  EXPECT_FALSE(verify_speaker_preset_info(info, nullptr));
  EXPECT_FALSE(verify_speaker_preset_info(info, no_brands));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"error There is no configuration loaded so the preset can't be verified",
                                      "error ERROR: speaker brand Halden Sonic unknown"}));

  // A blank preset without devices passes even a configuration without devices.
  write_file(dir.path() / "meta.json", json_with({{"is_blank_preset", "true"}, {"compatible_devices", "[]"}}));
  ASSERT_TRUE(context.parse_json_as_schema((dir.path() / "meta.json").string(), context.presets_schema, buffer));
  EXPECT_TRUE(verify_speaker_preset_info(tolvek::qev::GetSpeakerPresetInfo(buffer.data()), no_brands));
}

TEST_F(MetadataValidationTest, RejectedFileIsSkippedWithItsName) {
  const fs::path metadata = write_preset(dir.path(), "Reef 12 Main", {"reef.rqspkr"});
  write_file(metadata, json_with({{"speaker_model", R"("Reef 99")"}}));
  LogCapture log("FBW", "info");
  EXPECT_FALSE(create(metadata));
  EXPECT_EQ(log.lines().back(), "info File Reef 12 Main.json is not valid speaker preset metadata. Skipping.");
  EXPECT_FALSE(fs::exists(bundle_path("Reef 12 Main")));
  EXPECT_FALSE(fs::exists(manifest_path()));
}
