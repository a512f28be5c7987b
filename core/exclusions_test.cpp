/*
 * Checks the exclusion masks at two levels: the function that computes one from a schema, and the
 * table a context fills from it. The first tests run a list of cases through a shared helper that
 * compares both the mask and the exact log lines, against the built-in schema, a small one parsed
 * from text, and schemas that lack what is looked up. The fixture tests then build a context and
 * compare its table with direct computation, and confirm that reading the table logs nothing.
 */
#include "core/exclusions.h"

#include <map>
#include <string>
#include <vector>

#include <flatbuffers/idl.h>
#include <flatbuffers/reflection.h>
#include <gtest/gtest.h>

#include "core/context_folder_fixture.h"
#include "core/flatbuffers_wrapper.h"
#include "core/test_support.h"
#include "qev-types_generated.h"
#include "schemas/embedded.h"

using namespace testing_support;

namespace {

using ExclusionsTest = ContextFolderTest;

std::uint8_t as_type(tolvek::qev::ParameterType type) { return static_cast<std::uint8_t>(type); }

struct MaskCase {
  const char* name;
  std::uint8_t type;
  std::uint32_t mask;
  std::vector<std::string> log;  // "FBW" lines at debug level
};

// Each case gets its own capture, so lines logged by one case cannot satisfy or spoil the next. An
// empty `log` asserts silence: the function returned before its first log line.
void expect_masks(const reflection::Schema* schema, const std::vector<MaskCase>& cases) {
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log("FBW", "debug");
    EXPECT_EQ(parameter_exclusion_mask(schema, c.type), c.mask);
    EXPECT_EQ(log.lines(), c.log);
  }
}

}  // namespace

TEST(ExclusionMask, ComputedFromTheBuiltinAttributesWithFlagsLoggedInAttributeOrder) {
  using namespace tolvek::qev;
  // The expected flag lines follow the order of the words in the attribute, not the order of the
  // bits: "ui,savefile" logs ui (2) before savefile (1), and both add up to 3.
  const reflection::Schema* schema = FlatBuffersWrapper::load_embedded_schema(qev_types_bfbs, qev_types_bfbs_size);
  expect_masks(schema,
               {
                   {"ui,savefile",
                    as_type(ParameterType_ChannelPresetPath),
                    3,
                    {"debug ChannelPresetPath excluded from:", "debug \tui", "debug \tsavefile", "debug \tbitfield=3"}},
                   {"savefile,device",
                    as_type(ParameterType_TideLineSteering_SPL_Map),
                    5,
                    {"debug TideLineSteering_SPL_Map excluded from:", "debug \tsavefile", "debug \tdevice",
                     "debug \tbitfield=5"}},
                   {"savefile",
                    as_type(ParameterType_ChannelOutputLevel),
                    1,
                    {"debug ChannelOutputLevel excluded from:", "debug \tsavefile", "debug \tbitfield=1"}},
                   {"no attribute", as_type(ParameterType_ChannelOutputGain), 0, {}},
                   {"NONE", 0, 0, {}},
                   {"no value of the union", 200, 0, {}},
               });
  expect_masks(nullptr, {{"no schema", as_type(ParameterType_ChannelPresetPath), 0, {}}});
}

TEST(ExclusionMask, OnlyTheThreeFlagWordsCount) {
  flatbuffers::Parser parser;
  // Union values are numbered from 1 in the order written, after the implicit NONE = 0, so Both is
  // 1, Odd is 2, Empty is 3 and Plain is 4. Those are the types the cases below pass.
  ASSERT_TRUE(parser.Parse(R"(
      attribute "exclude_from";
      namespace tolvek.qev;
      table Both {} table Odd {} table Empty {} table Plain {}
      union ParameterType { Both (exclude_from: "device,ui"), Odd (exclude_from: "savefile,,Device, ui,uis"),
                            Empty (exclude_from: ""), Plain }
      table Root { parameter: ParameterType; }
      root_type Root;)"))
      << parser.error_;
  // Writes the binary schema into the parser's own builder. The schema pointer taken from it
  // points into that buffer, so the parser has to outlive the checks.
  parser.Serialize();
  expect_masks(reflection::GetSchema(parser.builder_.GetBufferPointer()),
               {
                   {"Both", 1, 6, {"debug Both excluded from:", "debug \tdevice", "debug \tui", "debug \tbitfield=6"}},
                   {"Odd", 2, 1, {"debug Odd excluded from:", "debug \tsavefile", "debug \tbitfield=1"}},
                   {"Empty", 3, 0, {"debug Empty excluded from:", "debug \tbitfield=0"}},
                   {"Plain", 4, 0, {}},
               });

  // A schema with no ParameterType union takes the early return, so the mask is 0 and nothing is
  // logged.
  flatbuffers::Parser without_union;
  ASSERT_TRUE(without_union.Parse("table Root { value: int; } root_type Root;")) << without_union.error_;
  without_union.Serialize();
  expect_masks(reflection::GetSchema(without_union.builder_.GetBufferPointer()), {{"no union", 1, 0, {}}});
}

TEST_F(ExclusionsTest, MasksComeFromTheTypeSchemaAttributes) {
  FlatBuffersWrapper context(folders, false);

  // The types whose mask is something other than savefile alone; any further non-zero mask has to
  // be exactly 1. A new attribute with "ui" or "device" in the built-in schema needs an entry
  // here.
  const std::map<tolvek::qev::ParameterType, std::uint32_t> special = {
      {tolvek::qev::ParameterType_ChannelPresetPath, 3},
      {tolvek::qev::ParameterType_ChannelOutputTideLineSteeringGain, 3},
      {tolvek::qev::ParameterType_TideLineSteering_SPL_Map, 5},
      {tolvek::qev::ParameterType_ChannelOutputPresetUnknown, 5},
      {tolvek::qev::ParameterType_ChannelOutput_FIR, 2},
  };
  int non_zero = 0;
  int savefile_only = 0;
  for (unsigned type = 0; type < kParameterTypeCount; ++type) {
    const std::uint32_t mask = context.get_parameter_exclusions(static_cast<std::uint8_t>(type));
    // The stored mask must equal a fresh computation from the same schema, so a table filled at
    // the wrong index shows up here.
    EXPECT_EQ(mask, parameter_exclusion_mask(context.types_schema, static_cast<std::uint8_t>(type)));
    if (mask != 0) ++non_zero;
    const auto found = special.find(static_cast<tolvek::qev::ParameterType>(type));
    if (found != special.end()) {
      EXPECT_EQ(mask, found->second) << tolvek::qev::EnumNameParameterType(found->first);
    } else if (mask != 0) {
      EXPECT_EQ(mask, 1u) << "type " << type;
      ++savefile_only;
    }
  }
  // The two totals differ by the five entries of `special`: 40 - 35 = 5. Both change when a
  // savefile-only attribute is added to the schema or taken from it.
  EXPECT_EQ(non_zero, 40);
  EXPECT_EQ(savefile_only, 35);
  EXPECT_EQ(context.get_parameter_exclusions(0), 0u);
  EXPECT_EQ(context.get_parameter_exclusions(as_type(tolvek::qev::ParameterType_ChannelOutputLevel)), 1u);
  EXPECT_EQ(context.get_parameter_exclusions(as_type(tolvek::qev::ParameterType_ChannelOutputGain)), 0u);
  EXPECT_EQ(context.get_parameter_exclusions(200), 0u);
}

TEST_F(ExclusionsTest, ConstructionFillsTheTableSoLookupsComputeNothing) {
  const FlatBuffersWrapper context(folders, false);
  // The capture starts after construction, so the debug lines from filling the table are not in it
  // and any line seen comes from a lookup.
  LogCapture log("FBW", "debug");
  std::uint32_t all_flags = 0;
  // The counter is wider than the type it is cast to: a std::uint8_t would wrap from 255 to 0 and
  // the loop would never end.
  for (unsigned type = 0; type <= 255; ++type) {
    all_flags |= context.get_parameter_exclusions(static_cast<std::uint8_t>(type));
  }
  // 7 is 1 | 2 | 4: every flag occurs somewhere, so the silent log is not just the result of an
  // empty table.
  EXPECT_EQ(all_flags, 7u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
}
