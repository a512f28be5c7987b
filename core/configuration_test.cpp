#include <flatbuffers/idl.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "core/flatbuffers_wrapper.h"
#include "core/test_support.h"
#include "qev-config_generated.h"
#include "schemas/embedded.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Canonical JSON of a configuration buffer, for comparing content.
std::string config_text(const FlatBuffersWrapper& context, const void* buffer) {
  flatbuffers::Parser parser;
  parser.opts.strict_json = true;
  parser.opts.output_default_scalars_in_json = true;
  EXPECT_TRUE(parser.Deserialize(context.config_schema));
  std::string text;
  EXPECT_EQ(flatbuffers::GenText(parser, buffer, &text), nullptr);
  return text;
}

constexpr const char* kSmallConfig = R"({
  speaker_brands: ["Only Brand"],
  loggers: [{ name: "FBW", level: "error" }]
})";

class ConfigurationTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedCwd cwd{dir.path()};
  fs::path folder = dir.path() / "config";
  fs::path file = folder / "config.json";
  ScopedEnv config_folder{"CONFIG_FOLDER_PATH", folder.string()};
  void SetUp() override { fs::create_directory(folder); }
};

}  // namespace

TEST_F(ConfigurationTest, MissingFileIsRegeneratedFromTheBuiltinConfiguration) {
  LogCapture log("FBW", "warning");
  FlatBuffersWrapper context(false);
  EXPECT_EQ(context.config, builtin_config());
  ASSERT_TRUE(fs::exists(file));
  EXPECT_NE(log.text().find("No config file found at " + file.string() + ". Using default config"),
            std::string::npos)
      << log.text();

  // The written file loads back to the same content as the built-in one.
  FlatBuffersWrapper reloaded(false);
  EXPECT_NE(reloaded.config, builtin_config());
  EXPECT_FALSE(reloaded.config_buffer.empty());
  EXPECT_EQ(config_text(reloaded, reloaded.config_buffer.data()), config_text(reloaded, builtin_config_bin));
  EXPECT_NE(read_file(file).find("\"speaker_brands\": ["), std::string::npos);
}

TEST_F(ConfigurationTest, ValidFileIsUsedAndNeverRewritten) {
  write_file(file, kSmallConfig);
  {
    FlatBuffersWrapper context(false);
    ASSERT_NE(context.config, builtin_config());
    ASSERT_EQ(context.config->speaker_brands()->size(), 1u);
    EXPECT_EQ(context.config->speaker_brands()->Get(0)->str(), "Only Brand");
  }
  EXPECT_EQ(read_file(file), kSmallConfig);
  EXPECT_FALSE(fs::exists(folder / "config.invalid.json"));
}

TEST_F(ConfigurationTest, InvalidFileIsKeptAsCopyAndReplaced) {
  struct Case {
    const char* name;
    bool earlier_copy;
  };
  for (const Case& c : {Case{"without an earlier copy", false}, Case{"with an earlier copy", true}}) {
    SCOPED_TRACE(c.name);
    const std::string rejected = std::string("{ speaker_brands: [\"A\"], unknown_field: 1 } ") + c.name;
    write_file(file, rejected);
    fs::remove(folder / "config.invalid.json");
    if (c.earlier_copy) write_file(folder / "config.invalid.json", "older copy");

    LogCapture log("FBW", "warning");
    FlatBuffersWrapper context(false);
    EXPECT_EQ(context.config, builtin_config());
    EXPECT_EQ(read_file(folder / "config.invalid.json"), c.earlier_copy ? "older copy" : rejected);
    EXPECT_NE(read_file(file), rejected);
    FlatBuffersWrapper reloaded(false);
    EXPECT_NE(reloaded.config, builtin_config()) << "the regenerated file loads";
  }
}

TEST_F(ConfigurationTest, SyntaxErrorIsReportedWithTheParserReason) {
  write_file(file, "{ speaker_brands: [ ");
  LogCapture log("FBW", "warning");
  FlatBuffersWrapper context(false);
  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("warning FlatBuffersWrapper::parse_json_as_schema - Failed to parse JSON file " +
                               file.string() + " as schema tolvek.qev.Config. Error: ",
                           0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1], "warning Failed to load config file at " + file.string() +
                          ". Using default as fallback and regenerating config.");
}

TEST_F(ConfigurationTest, MissingFolderFallsBackAndReportsTheFailedWrite) {
  ScopedEnv elsewhere("CONFIG_FOLDER_PATH", (dir.path() / "nowhere").string());
  const std::string path = (dir.path() / "nowhere" / "config.json").string();
  // The configured "FBW" logger replaces any capture during construction, so
  // read its log file instead.
  {
    FlatBuffersWrapper context(false);
    EXPECT_EQ(context.config, builtin_config());
  }
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  const std::string log = read_file(dir.path() / "logs" / "FBW-LOG.txt");
  EXPECT_NE(log.find("Failed to open output file: " + path), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to create configuration file at " + path), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}
