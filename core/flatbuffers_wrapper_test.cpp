/*
 * Checks what a constructed context offers: its schemas, the built-in configuration, its folders
 * and the exclusion table. Most tests build a real FlatBuffersWrapper from the fixture's
 * `folders`, which point below a temporary `dir`, and then look at the object or at the disk. The
 * contents of the built-in data are pinned by value, so a change to the embedded configuration has
 * to be made here as well.
 */
#include "core/flatbuffers_wrapper.h"

#include <cstddef>
#include <utility>

#include <flatbuffers/reflection.h>
#include <gtest/gtest.h>

#include "core/context_folder_fixture.h"
#include "core/environment.h"
#include "core/test_support.h"
#include "qev-config_generated.h"
#include "qev-types_generated.h"
#include "schemas/embedded.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

class WrapperTest : public ContextFolderTest {
 protected:
  WrapperTest() : ContextFolderTest("config") {}
};

// The sessions folder of a context whose user profile folder is `profile`.
std::string sessions_folder_of(ContextFolders folders, const std::string& profile) {
  // `folders` is a copy, so the fixture's own settings stay as they were for the next call.
  folders.user_profile = profile;
  return FlatBuffersWrapper(folders, false).sessions_folder();
}

}  // namespace

TEST_F(WrapperTest, ConstructionLeavesAUsableContext) {
  // The folder exists but holds no config.json, so construction takes the regenerating path and
  // `config` must stay on the built-in root, which the pointer comparison below confirms.
  fs::create_directory(dir.path() / "config");
  FlatBuffersWrapper context(folders, false);
  ASSERT_NE(context.config, nullptr);
  EXPECT_EQ(context.config, builtin_config());
  EXPECT_EQ(context.get_parameter_exclusions(static_cast<std::uint8_t>(tolvek::qev::ParameterType_ChannelPresetPath)),
            3u)
      << "exclusion table filled";
  EXPECT_EQ(context.builder_pool.available_count(), kBuilderPoolSize);
  EXPECT_EQ(context.builder_pool.returned_count(), 0u);
  for (const auto* schema :
       {context.types_schema, context.config_schema, context.presets_schema, context.session_schema}) {
    ASSERT_NE(schema, nullptr);
    ASSERT_NE(schema->root_table(), nullptr);
  }
  // The root table names tell the schemas apart: two arrays swapped in the constructor would pass
  // the null checks above and fail here.
  EXPECT_EQ(context.types_schema->root_table()->name()->str(), "tolvek.qev.ParameterState");
  EXPECT_EQ(context.config_schema->root_table()->name()->str(), "tolvek.qev.Config");
  EXPECT_EQ(context.presets_schema->root_table()->name()->str(), "tolvek.qev.SpeakerPresetInfo");
  EXPECT_EQ(context.session_schema->root_table()->name()->str(), "tolvek.qev.SessionState");
}

TEST_F(WrapperTest, BuiltinConfigurationHasTheShippedVocabularies) {
  // No context is needed, as the root is read straight from the embedded array.
  const auto* config = builtin_config();
  ASSERT_NE(config->speaker_brands(), nullptr);
  EXPECT_EQ(config->speaker_brands()->size(), 2u);
  EXPECT_EQ(config->speaker_brands()->Get(0)->str(), "Halden Sonic");
  EXPECT_EQ(config->speaker_families()->size(), 9u);
  EXPECT_EQ(config->speaker_families()->Get(1)->str(), "TideLine");
  EXPECT_EQ(config->speaker_models()->size(), 29u);
  EXPECT_EQ(config->known_devices()->size(), 6u);
  EXPECT_EQ(config->cloud_hosts()->size(), 1u);
  const auto* profile = config->device_profiles()->Get(0);
  EXPECT_EQ(profile->input_channels()->size(), 12u);
  EXPECT_EQ(profile->input_channels()->Get(4)->protocol(), tolvek::qev::ChannelProtocol_Dante);
  EXPECT_EQ(profile->output_groups()->size(), 6u);
  EXPECT_EQ(profile->output_channel_eq()->bands()->Get(11)->frequency(), 16000.0f);
  // Exact comparison works because the stored value and the literal are both 0.7 rounded to the
  // same float.
  EXPECT_EQ(profile->output_group_eq()->bands()->Get(0)->q(), 0.7f);
  // Asserted rather than expected, since the reads of entries 10 and 5 below need a list that
  // long.
  ASSERT_EQ(config->loggers()->size(), 12u);
  EXPECT_EQ(config->loggers()->Get(10)->name()->str(), "SEND WEBSOCKET");
  EXPECT_EQ(config->loggers()->Get(10)->level()->str(), "trace");
  EXPECT_EQ(config->loggers()->Get(5)->on_console(), true);
}

TEST_F(WrapperTest, CreateFoldersMakesTheFourFoldersOnlyWhenAsked) {
  folders.preset_folder = (dir.path() / "bank").string();
  folders.model_data_folder = (dir.path() / "models").string();
  folders.user_profile = (dir.path() / "home").string();
  { FlatBuffersWrapper context(folders, false); }
  EXPECT_FALSE(fs::exists(dir.path() / "bank"));
  // Regenerating config.json does not make its folder: without `create_folders` the write has
  // nowhere to go, and construction still succeeds.
  EXPECT_FALSE(fs::exists(dir.path() / "config"));
  // The logs folder is not one of the four, so it appears even when `create_folders` is false.
  EXPECT_TRUE(fs::is_directory(dir.path() / "logs"));
  { FlatBuffersWrapper context(folders, true); }
  for (const char* folder : {"config", "bank", "models", "home/QEV/sessions"}) {
    EXPECT_TRUE(fs::is_directory(dir.path() / folder)) << folder;
  }
  // The configuration folder now exists, so config.json was written there.
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "config" / "config.json"));
}

// On Windows the folders are joined with either separator; the path is
// compared, not its text.
#ifndef _WIN32
TEST_F(WrapperTest, SessionsFolderFollowsUserProfile) {
  EXPECT_EQ(sessions_folder_of(folders, ""), "QEV/sessions/");
  EXPECT_EQ(sessions_folder_of(folders, "/home/someone"), "/home/someone/QEV/sessions/");
}
#else
TEST_F(WrapperTest, SessionsFolderFollowsUserProfile) {
  const std::string unset = sessions_folder_of(folders, "");
  EXPECT_TRUE(path_of(unset) == path_of("QEV/sessions/")) << unset;
  // The two-byte UTF-8 letters show that the profile is converted as UTF-8 and not by the system
  // code page, and the backslashes that both separators lead to the same path.
  const std::string set = sessions_folder_of(folders, "C:\\Users\\K\xc3\xb6ln \xc3\x98");
  EXPECT_TRUE(path_of(set) == path_of("C:/Users/K\xc3\xb6ln \xc3\x98/QEV/sessions/")) << set;
}
#endif  // _WIN32

TEST_F(WrapperTest, EnsureDirectoriesLeavesExistingPathsAndReportsBlockedOnes) {
  write_file(dir.path() / "plain", "x");
  // Whatever exists at the path ends the call, even a plain file; no check is made that it is a
  // folder.
  EXPECT_NO_THROW(FlatBuffersWrapper::ensure_directories((dir.path() / "plain").string()));
  FlatBuffersWrapper::ensure_directories((dir.path() / "a" / "b").string());
  EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b"));
  // A folder cannot be created below a plain file, so this failure has to reach the caller as an
  // exception.
  EXPECT_THROW(FlatBuffersWrapper::ensure_directories((dir.path() / "plain" / "sub").string()), fs::filesystem_error);
}

TEST_F(WrapperTest, EmbeddedSchemasAreVerifiedBinarySchemas) {
  using Embedded = std::pair<const unsigned char*, std::size_t>;
  for (const auto& [bytes, size] :
       {Embedded{qev_types_bfbs, qev_types_bfbs_size}, Embedded{qev_presets_bfbs, qev_presets_bfbs_size}}) {
    // load_embedded_schema discards the verifier's result, so the bytes are verified here
    // directly; a damaged types or presets array would otherwise go unnoticed.
    flatbuffers::Verifier verifier(bytes, size);
    EXPECT_TRUE(reflection::VerifySchemaBuffer(verifier));
  }
  EXPECT_EQ(FlatBuffersWrapper::load_embedded_schema(nullptr, 0), nullptr);
}
