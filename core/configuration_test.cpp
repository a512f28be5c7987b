/*
 * Constructs the context over different states of config.json and checks which configuration it
 * ends up with, what is left on disk and what is logged. Whether the built-in configuration is in
 * use is decided by comparing pointers: `config` is either builtin_config() itself or an object
 * loaded from the file. A context that falls back keeps the built-in pointer even after it has
 * rewritten the file, so several tests construct a second context to show that the new file loads.
 */
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <flatbuffers/idl.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "core/context_folder_fixture.h"
#include "core/flatbuffers_wrapper.h"
#include "core/test_support.h"
#include "qev-config_generated.h"
#include "schemas/embedded.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Canonical JSON of a configuration buffer, for comparing content.
std::string config_text(const FlatBuffersWrapper& context, const void* buffer) {
  // The parser takes its types from the context's binary schema, which must be loaded before
  // GenText can name the fields. Default scalars are written out, so that a field left out as
  // default and one stored with that value give the same text. The checks are EXPECT because
  // ASSERT cannot be used in a function that returns a value.
  flatbuffers::Parser parser;
  parser.opts.strict_json = true;
  parser.opts.output_default_scalars_in_json = true;
  EXPECT_TRUE(parser.Deserialize(context.config_schema));
  std::string text;
  EXPECT_EQ(flatbuffers::GenText(parser, buffer, &text), nullptr);
  return text;
}

// The unquoted keys are accepted by the FlatBuffers parser. The single brand tells this
// configuration from the built-in one.
constexpr const char* kSmallConfig = R"({
  speaker_brands: ["Only Brand"],
  loggers: [{ name: "FBW", level: "error" }]
})";

class ConfigurationTest : public ContextFolderTest {
 protected:
  // The configuration gets its own subfolder because the context writes logs/ into the scratch
  // folder. The tests that count files in config_dir would otherwise count logs as well.
  ConfigurationTest() : ContextFolderTest("config") {}
  const fs::path file = config_dir / "config.json";
  // The fixture names the subfolder but does not create it.
  void SetUp() override { fs::create_directory(config_dir); }
};

}  // namespace

TEST_F(ConfigurationTest, MissingFileIsRegeneratedFromTheBuiltinConfiguration) {
  LogCapture log("FBW", "warning");
  FlatBuffersWrapper context(folders, false);
  EXPECT_EQ(context.config, builtin_config());
  ASSERT_TRUE(fs::exists(file));
  EXPECT_NE(log.text().find("No config file found at " + file.string() + ". Using default config"), std::string::npos)
      << log.text();

  // The written file loads back to the same content as the built-in one.
  FlatBuffersWrapper reloaded(folders, false);
  // A different pointer shows that the file was loaded. The content is then compared as text,
  // since two buffers with equal content may be laid out differently.
  EXPECT_NE(reloaded.config, builtin_config());
  EXPECT_FALSE(reloaded.config_buffer.empty());
  EXPECT_EQ(config_text(reloaded, reloaded.config_buffer.data()), config_text(reloaded, builtin_config_bin));
  EXPECT_NE(read_file(file).find("\"speaker_brands\": ["), std::string::npos);
}

TEST_F(ConfigurationTest, ValidFileIsUsedAndNeverRewritten) {
  write_file(file, kSmallConfig);
  {
    FlatBuffersWrapper context(folders, false);
    ASSERT_NE(context.config, builtin_config());
    ASSERT_EQ(context.config->speaker_brands()->size(), 1u);
    EXPECT_EQ(context.config->speaker_brands()->Get(0)->str(), "Only Brand");
  }
  EXPECT_EQ(read_file(file), kSmallConfig);
  EXPECT_FALSE(fs::exists(config_dir / "config.invalid.json"));
}

TEST_F(ConfigurationTest, EveryInvalidFileIsKeptUnderAFreeNameAndReplaced) {
  // Takes index 1 in advance. The first run gets the free name without a number, the second finds
  // that name and 1 taken and gets 2, and the third gets 3.
  write_file(config_dir / "config.invalid.1.json", "older copy");
  // The texts fail in different ways: a field the schema does not have, a list that is cut off,
  // and text that is no object.
  const std::pair<std::string, std::string> runs[] = {
      {"{ speaker_brands: [\"A\"], unknown_field: 1 }", "config.invalid.json"},
      {"{ speaker_brands: [ ", "config.invalid.2.json"},
      {"not JSON at all", "config.invalid.3.json"},
  };
  for (const auto& [rejected, copy] : runs) {
    SCOPED_TRACE(copy);
    write_file(file, rejected);
    LogCapture log("FBW", "warning");
    FlatBuffersWrapper context(folders, false);
    EXPECT_EQ(context.config, builtin_config());
    EXPECT_EQ(read_file(config_dir / copy), rejected);
    EXPECT_EQ(log.lines().back(), "warning The rejected config file is kept as " + (config_dir / copy).string());
    EXPECT_NE(read_file(file), rejected);
    FlatBuffersWrapper reloaded(folders, false);
    EXPECT_NE(reloaded.config, builtin_config()) << "the regenerated file loads";
  }
  EXPECT_EQ(read_file(config_dir / "config.invalid.1.json"), "older copy");
  // Five files: config.json, the older copy and the three copies made by the runs.
  EXPECT_EQ(snapshot_tree(config_dir).size(), 5u);
}

// The C++ library of MinGW-w64 (libstdc++) cannot make links on Windows:
// create_symlink fails there with "function not supported".
#ifndef _WIN32
TEST_F(ConfigurationTest, ALinkedInvalidFileIsReplacedWithoutTouchingItsTarget) {
  // The target lies outside config_dir, where a write through the link would change a file that
  // others may use.
  const fs::path target = dir.path() / "shared.json";
  write_file(target, "{ unknown_field: 1 }");
  fs::create_symlink(target, file);
  {
    FlatBuffersWrapper context(folders, false);
    EXPECT_EQ(context.config, builtin_config());
  }
  EXPECT_EQ(read_file(target), "{ unknown_field: 1 }");
  // Copying follows the link, so the copy holds the target's text and is not another link.
  EXPECT_EQ(read_file(config_dir / "config.invalid.json"), "{ unknown_field: 1 }");
  // Regenerating replaces the link itself with a regular file, which is why the target keeps its
  // text.
  EXPECT_FALSE(fs::is_symlink(file));
  FlatBuffersWrapper reloaded(folders, false);
  EXPECT_NE(reloaded.config, builtin_config());
}
#endif  // _WIN32

// Pipes and /dev/zero are POSIX file system objects.
#ifndef _WIN32
TEST_F(ConfigurationTest, AFileThatIsNoRegularFileIsLeftAloneAndNotWaitedOn) {
  struct Case {
    const char* name;
    void (*make)(const fs::path&);
    fs::file_type type;
  };
  const Case cases[] = {
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, fs::file_type::fifo},
      {"link to an endless device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       fs::file_type::character},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, fs::file_type::directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left. For a link this removes the link, not the device, and
    // the folder can go because it is empty; on the first pass there is nothing to remove.
    fs::remove(file);
    c.make(file);
    LogCapture log("FBW", "warning");
    {
      FlatBuffersWrapper context(folders, false);
      EXPECT_EQ(context.config, builtin_config());
    }
    // status follows links, so the link to /dev/zero reports the type of the device.
    EXPECT_EQ(fs::status(file).type(), c.type);
    EXPECT_EQ(snapshot_tree(config_dir).size(), 0u) << "no copy, no config.json written";
    const auto lines = log.lines();
    // Exactly two lines: the reader's refusal, then the decision to leave the file. A line about a
    // kept copy would make a third.
    ASSERT_EQ(lines.size(), 2u) << log.text();
    EXPECT_EQ(lines[0], "warning FlatBuffersWrapper::parse_json_as_schema - Failed to get JSON: not a regular file: " +
                            file.string());
    EXPECT_EQ(lines[1], "warning Config file at " + file.string() +
                            " is not a regular file. Using default config; the file is left as it is.");
  }
}
#endif  // _WIN32

TEST_F(ConfigurationTest, SyntaxErrorIsReportedWithTheParserReason) {
  write_file(file, "{ speaker_brands: [ ");
  LogCapture log("FBW", "warning");
  FlatBuffersWrapper context(folders, false);
  const auto lines = log.lines();
  // Further lines may follow, such as the one that names the kept copy.
  ASSERT_GE(lines.size(), 2u);
  // rfind with position 0 tests for a prefix, so the parser's own wording after "Error: " is not
  // pinned down.
  EXPECT_EQ(lines[0].rfind("warning FlatBuffersWrapper::parse_json_as_schema - Failed to parse JSON file " +
                               file.string() + " as schema tolvek.qev.Config. Error: ",
                           0),
            0u)
      << lines[0];
  EXPECT_EQ(lines[1], "warning Failed to load config file at " + file.string() +
                          ". Using default as fallback and regenerating config.");
}

TEST_F(ConfigurationTest, MissingFolderFallsBackAndReportsTheFailedWrite) {
  // A missing parent folder makes exists() answer false without an error, so this starts like a
  // missing file. The failure comes afterwards, when the default configuration cannot be written.
  ContextFolders elsewhere = folders;
  elsewhere.config_folder = (dir.path() / "nowhere").string();
  const std::string path = (dir.path() / "nowhere" / "config.json").string();
  // The configured "FBW" logger replaces any capture during construction, so
  // read its log file instead.
  {
    FlatBuffersWrapper context(elsewhere, false);
    EXPECT_EQ(context.config, builtin_config());
  }
  // Lines may still sit in the loggers' buffers, so they are flushed before the log file is read.
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  const std::string log = read_file(dir.path() / "logs" / "FBW-LOG.txt");
  EXPECT_NE(log.find("Failed to open output file: " + path), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to create configuration file at " + path), std::string::npos) << log;
  // The failed write must not create the missing folder.
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}
