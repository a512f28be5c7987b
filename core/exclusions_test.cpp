#include <map>

#include <gtest/gtest.h>

#include "core/flatbuffers_wrapper.h"
#include "core/test_support.h"
#include "qev-types_generated.h"

using namespace testing_support;


namespace {

class ExclusionsTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedCwd cwd{dir.path()};
  ScopedEnv config_folder{"CONFIG_FOLDER_PATH", dir.path().string()};
};

}  // namespace

TEST_F(ExclusionsTest, MasksComeFromTheTypeSchemaAttributes) {
  FlatBuffersWrapper context(false);
  ASSERT_TRUE(context.exclusions_ready);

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
    EXPECT_EQ(mask, context.exclusions[type]);
    if (mask != 0) ++non_zero;
    const auto found = special.find(static_cast<tolvek::qev::ParameterType>(type));
    if (found != special.end()) {
      EXPECT_EQ(mask, found->second) << tolvek::qev::EnumNameParameterType(found->first);
    } else if (mask != 0) {
      EXPECT_EQ(mask, 1u) << "type " << type;
      ++savefile_only;
    }
  }
  EXPECT_EQ(non_zero, 40);
  EXPECT_EQ(savefile_only, 35);
  EXPECT_EQ(context.get_parameter_exclusions(0), 0u);
  EXPECT_EQ(context.get_parameter_exclusions(static_cast<std::uint8_t>(tolvek::qev::ParameterType_ChannelOutputLevel)), 1u);
  EXPECT_EQ(context.get_parameter_exclusions(static_cast<std::uint8_t>(tolvek::qev::ParameterType_ChannelOutputGain)), 0u);
  EXPECT_EQ(context.get_parameter_exclusions(200), 0u);
}

TEST_F(ExclusionsTest, ComputationLogsFlagsInAttributeOrderAtDebugLevel) {
  FlatBuffersWrapper context(false);
  LogCapture log("FBW", "debug");
  context.exclusions_ready = false;  // force the computation from the schema
  EXPECT_EQ(context.get_parameter_exclusions(static_cast<std::uint8_t>(tolvek::qev::ParameterType_ChannelPresetPath)), 3u);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"debug ChannelPresetPath excluded from:", "debug \tui",
                                                   "debug \tsavefile", "debug \tbitfield=3"}));
}
