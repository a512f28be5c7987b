/*
 * Compares the cached parsers with a parser made for a single text, which serves as the reference.
 * The tests send a series of good and bad texts through one SchemaParsers, so anything an earlier
 * text leaves behind shows up as a different buffer or message. Buffers are filled beforehand
 * where the test must show that a failure leaves them alone.
 */
#include "core/schema_parsers.h"

#include <optional>
#include <string>
#include <vector>

#include <flatbuffers/idl.h>
#include <flatbuffers/reflection.h>
#include <gtest/gtest.h>

#include "schemas/embedded.h"

namespace {

struct Outcome {
  std::optional<std::vector<std::uint8_t>> buffer;  // nullopt: the parse failed
  std::string error;
};

// What a parser made for this one text gives.
Outcome parse_with_fresh_parser(const reflection::Schema* schema, const std::string& text) {
  // Local to this call, so no state from an earlier text can reach the reference result.
  flatbuffers::Parser parser;
  EXPECT_TRUE(parser.Deserialize(schema));
  if (!parser.Parse(text.c_str(), nullptr, nullptr)) {
    return {std::nullopt, parser.error_};
  }
  // The pointer refers to memory of the local parser, so the bytes are copied into the vector
  // before the parser goes.
  const auto* data = parser.builder_.GetBufferPointer();
  return {std::vector<std::uint8_t>(data, data + parser.builder_.GetSize()), ""};
}

}  // namespace

TEST(SchemaParsersTest, EveryParseGivesWhatAFreshParserGives) {
  const auto* presets = reflection::GetSchema(qev_presets_bfbs);
  const auto* config = reflection::GetSchema(qev_config_bfbs);
  struct Case {
    const reflection::Schema* schema;
    std::string text;
  };
  // The order matters: failing texts stand between good ones and the two schemas take turns, so
  // each kept parser is used again after other work. The last text repeats the first and must
  // still match its reference after all that came between.
  const std::vector<Case> cases = {
      {presets, R"({ "preset_name": "A", "file_names": ["a.rqspkr", "b.rqspkr"], "num_channels": 2 })"},
      {presets, R"({ "preset_name": "B", "description": "second", "steering": true })"},
      {config, R"({ "speaker_brands": ["Halden Sonic"], "known_devices": ["KEEL4 Rack"] })"},
      {presets, R"({ "preset_name": "C", "colour": 1 })"},  // unknown field
      {presets, R"({ "preset_name": "D", "file_names": ["x"] })"},
      {presets, "{ \"preset_name\": \"E\",\n  \"num_channels\": -1 }"},  // out of range, line 2
      {presets, R"({ "preset_name": "F" } { "preset_name": "G" })"},     // two roots
      {presets, R"({ "description": "no name" })"},                      // required field missing
      {presets, R"({ "preset_name": "H", "version_timestamp": 5, "compatible_devices": ["KEEL4 Rack"] })"},
      {config, R"({ "speaker_brands": [1] })"},
      {config, R"({ "speaker_models": ["Reef 12"], "loggers": [] })"},
      {presets, ""},
      {presets, R"({ "preset_name": "A", "file_names": ["a.rqspkr", "b.rqspkr"], "num_channels": 2 })"},
  };

  // Made once outside the loop; a new cache for each text would leave nothing to carry over and
  // the test would prove nothing.
  SchemaParsers parsers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Outcome expected = parse_with_fresh_parser(cases[i].schema, cases[i].text);
    // Marker bytes: a successful parse must replace them, a failed one must leave both in place.
    std::vector<std::uint8_t> buffer{9, 9};
    std::string error;
    const auto result = parsers.parse_json(cases[i].schema, cases[i].text, buffer, error);
    if (expected.buffer) {
      ASSERT_EQ(result, SchemaParsers::JsonResult::parsed);
      EXPECT_EQ(buffer, *expected.buffer);
    } else {
      ASSERT_EQ(result, SchemaParsers::JsonResult::json_failed);
      // The whole message is compared, position included. The text for preset E has its bad value
      // on the second line, so a line count carried over from an earlier text would show here.
      EXPECT_EQ(error, expected.error);
      EXPECT_EQ(buffer, (std::vector<std::uint8_t>{9, 9}));
    }
  }
}

TEST(SchemaParsersTest, SchemaStatementsInATextAreRefusedAndChangeNothing) {
  const auto* presets = reflection::GetSchema(qev_presets_bfbs);
  const std::string valid = R"({ "preset_name": "A", "file_names": ["a.rqspkr"], "num_channels": 1 })";
  const Outcome expected = parse_with_fresh_parser(presets, valid);
  // Has to stop the test, since the loop below dereferences this optional.
  ASSERT_TRUE(expected.buffer);
  // The first six texts open with a statement where the root object's brace is required; the last
  // has a proper object first and a statement after it, where the text must end.
  const char* const hostile[] = {
      "namespace tolvek.qev; root_type SpeakerPresetManifest; { version_timestamp: 5 }",
      "root_type SpeakerPresetManifest;",
      "file_identifier \"EVIL\"; { preset_name: \"A\" }",
      "table Evil { preset_name: int; } root_type Evil; { preset_name: 1 }",
      "include \"missing.fbs\"; { preset_name: \"A\" }",
      "attribute \"evil\"; { preset_name: \"A\" }",
      "{ preset_name: \"A\" } root_type SpeakerPresetManifest;",
  };

  // The seven refusals stay far below kFailuresPerParser (256), so the same kept parser serves the
  // whole loop and is not quietly replaced by a new one.
  SchemaParsers parsers;
  for (const char* text : hostile) {
    SCOPED_TRACE(text);
    std::vector<std::uint8_t> buffer;
    std::string error;
    EXPECT_EQ(parsers.parse_json(presets, text, buffer, error), SchemaParsers::JsonResult::json_failed);
    EXPECT_TRUE(buffer.empty());
    // The valid text follows each refused one on the same parser. Had the root table or file
    // identifier been changed, this parse would fail or give other bytes.
    ASSERT_EQ(parsers.parse_json(presets, valid, buffer, error), SchemaParsers::JsonResult::parsed) << error;
    EXPECT_EQ(buffer, *expected.buffer);
  }
}

TEST(SchemaParsersTest, MissingSchemaIsReported) {
  SchemaParsers parsers;
  std::vector<std::uint8_t> buffer{1};
  std::string error;
  // The null check comes before any parser is made, so the text is not looked at and the marker
  // byte stays.
  EXPECT_EQ(parsers.parse_json(nullptr, "{}", buffer, error), SchemaParsers::JsonResult::schema_failed);
  EXPECT_EQ(buffer, std::vector<std::uint8_t>{1});
}
