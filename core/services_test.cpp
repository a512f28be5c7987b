/*
 * Runs the JSON services of a FlatBuffersWrapper on real files in a scratch folder and checks
 * three things together: the returned value, the caller's buffer and the exact log lines. Each
 * input goes to disk first, then a LogCapture takes over the FBW logger, then the service runs.
 * The order matters, since a capture sees only what is logged while it exists. Inputs cover
 * unreadable files, invalid JSON, valid JSON read as the wrong root type, and an output path that
 * cannot be written.
 */
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include "core/context_folder_fixture.h"
#include "core/file_io.h"
#include "core/flatbuffers_wrapper.h"
#include "core/test_support.h"
#include "qev-config_generated.h"
#include "qev-presets_generated.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// The base class is constructed before this member, so its folders are ready when the context is
// made from them.
class ServicesTest : public ContextFolderTest {
 protected:
  FlatBuffersWrapper context{folders, false};
};

}  // namespace

TEST_F(ServicesTest, ParseFailuresAreLoggedAndLeaveTheBufferAlone) {
  struct Case {
    const char* name;
    const char* json;  // nullptr: no file
    const char* expected_start;
  };
  const std::string path = (dir.path() / "input.json").string();
  const Case cases[] = {
      {"missing file", nullptr, "warning FlatBuffersWrapper::parse_json_as_schema - Failed to get JSON: "},
      {"unknown field", R"({ preset_name: "x", colour: 1 })",
       "warning FlatBuffersWrapper::parse_json_as_schema - Failed to parse JSON file "},
      {"text after the root", R"({ preset_name: "x" } trailing)",
       "warning FlatBuffersWrapper::parse_json_as_schema - Failed to parse JSON file "},
      {"required field missing", R"({ description: "no name" })",
       "warning FlatBuffersWrapper::parse_json_as_schema - Failed to parse JSON file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so the file of the case before has to go. Removing a file that
    // does not exist is no error, which lets the first case run with no file at all.
    fs::remove(path);
    if (c.json) write_file(path, c.json);
    // Marker bytes that a failed parse must leave in place.
    std::vector<std::uint8_t> buffer{1, 2, 3};
    LogCapture log("FBW");
    EXPECT_FALSE(context.parse_json_as_schema(path, context.presets_schema, buffer));
    EXPECT_EQ(buffer, (std::vector<std::uint8_t>{1, 2, 3}));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // A search backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(lines[0].rfind(c.expected_start, 0), 0u) << lines[0];
    // Only a text that was read gets as far as the parser, whose warning names the path and the
    // root table. The missing file's warning has no schema name.
    if (c.json) {
      EXPECT_NE(lines[0].find(path + " as schema tolvek.qev.SpeakerPresetInfo. Error: "), std::string::npos);
    }
  }
}

// Pipes and /dev/zero are POSIX file system objects.
#ifndef _WIN32
TEST_F(ServicesTest, JsonInputsMustBeRegularFilesOfBoundedSize) {
  // Valid metadata up front: a reader that took the whole file would parse
  // it, since the parser stops at the first NUL.
  const fs::path huge = dir.path() / "huge.json";
  write_file(huge, R"({ preset_name: "x" })");
  // The limit is 67108864 bytes (64 * 1024 * 1024), so this file is one byte too long at 67108865.
  // The bytes added after the metadata read as zeros, which gives the NUL mentioned above.
  fs::resize_file(huge, kMaxJsonFileSize + 1);  // sparse: no data blocks
  const fs::path folder = dir.path() / "folder.json";
  fs::create_directory(folder);
  const fs::path endless = dir.path() / "endless.json";
  // The link itself is harmless to look at, but what it leads to is a device that never reaches
  // end of file, so a reader without a check on the file type would not finish.
  fs::create_symlink("/dev/zero", endless);
  const fs::path pipe = dir.path() / "pipe.json";  // no writer: opening it must not wait
  // Must stop the test on failure: without the pipe, its case would meet a missing file and a
  // different message.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string prefix = "warning FlatBuffersWrapper::parse_json_as_schema - Failed to get JSON: ";
  const std::pair<fs::path, std::string> cases[] = {
      {huge, prefix + "file too large (67108865 bytes, at most 67108864): " + huge.string()},
      {folder, prefix + "not a regular file: " + folder.string()},
      {endless, prefix + "not a regular file: " + endless.string()},
      {pipe, prefix + "not a regular file: " + pipe.string()},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path.string());
    LogCapture log("FBW");
    std::vector<std::uint8_t> buffer{1, 2, 3};
    EXPECT_FALSE(context.parse_json_as_schema(path.string(), context.presets_schema, buffer));
    EXPECT_EQ(buffer, (std::vector<std::uint8_t>{1, 2, 3}));
    // Comparing the whole list also shows that nothing else was logged, such as a parse error
    // after the refusal.
    EXPECT_EQ(log.lines(), std::vector<std::string>{expected});
  }
}
#endif  // _WIN32

TEST_F(ServicesTest, ParsedJsonVerifiesAsItsRootAndWrongRootsAreTraced) {
  const std::string path = (dir.path() / "input.json").string();
  write_file(path, R"({ "speaker_brands": ["A", "B"] })");
  std::vector<std::uint8_t> buffer;
  LogCapture right_log("FBW");
  const auto* config = context.load_and_verify_json<tolvek::qev::Config>(path, context.config_schema, buffer);
  ASSERT_NE(config, nullptr);
  // The table pointer is compared as a byte address, which shows that the result is a view into
  // the caller's buffer and not separate storage.
  const auto* root = reinterpret_cast<const std::uint8_t*>(config);
  EXPECT_TRUE(root >= buffer.data() && root < buffer.data() + buffer.size()) << "the root lies inside the buffer";
  ASSERT_NE(config->speaker_brands(), nullptr);
  ASSERT_EQ(config->speaker_brands()->size(), 2u);
  EXPECT_EQ(config->speaker_brands()->Get(0)->str(), "A");
  EXPECT_EQ(config->speaker_brands()->Get(1)->str(), "B");
  EXPECT_EQ(right_log.lines(), std::vector<std::string>{});

  // Each JSON is valid under its own schema. Read as a Config, a field of
  // its root (the timestamp; the string's characters) lies where a Config
  // holds an offset, and that offset points outside the buffer.
  const struct {
    const char* name;
    const reflection::Schema* schema;
    const char* json;
  } wrong_roots[] = {
      {"SpeakerPresetInfo", context.presets_schema, R"({ preset_name: "x", version_timestamp: 4294967295 })"},
      {"SessionState", context.session_schema, R"({ current_snapshot_id: "s" })"},
  };
  // The timestamp 4294967295 is 0xFFFFFFFF, so four of its bytes taken as an offset point about 4
  // GiB ahead, far outside this small buffer.
  for (const auto& c : wrong_roots) {
    SCOPED_TRACE(c.name);
    write_file(path, c.json);
    std::vector<std::uint8_t> parsed;
    // Parsing alone must succeed first; this pins the null result below on verification and not on
    // the JSON.
    ASSERT_TRUE(context.parse_json_as_schema(path, c.schema, parsed)) << "the JSON is valid under its own schema";
    std::vector<std::uint8_t> wrong;
    // Made after the first parse, so it holds just the lines of the call below.
    LogCapture log("FBW");
    EXPECT_EQ(context.load_and_verify_json<tolvek::qev::Config>(path, c.schema, wrong), nullptr);
    // The same text under the same schema gives the same bytes, and the buffer is filled before
    // verification starts, so a null result does not mean an empty buffer.
    EXPECT_EQ(wrong, parsed) << "the buffer keeps what was parsed";
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "trace FlatBuffersWrapper::load_and_verify_json - Failed to verify parsed JSON as specified type.",
                  "trace Are you sure the root type of your schema matches the template specialisation?"}));
  }
}

TEST_F(ServicesTest, DefaultConfigJsonIsStrictAndReportsUnwritablePaths) {
  const fs::path path = dir.path() / "out.json";
  ASSERT_TRUE(context.write_default_config_json(path.string()));
  const std::string text = read_file(path);
  EXPECT_NE(text.find("\"loggers\": ["), std::string::npos);
  EXPECT_NE(text.find("\"protocol\": \"Dante\""), std::string::npos) << "enums by name";
  EXPECT_NE(text.find("\"active\": false"), std::string::npos) << "default scalars written";

  // Starts after the successful write above, whose info line would otherwise be in the list
  // compared below.
  LogCapture log("FBW");
  // The folder "missing" is not created, so there is no place for the output file or a temporary
  // one beside it.
  const std::string blocked = (dir.path() / "missing" / "out.json").string();
  EXPECT_FALSE(context.write_default_config_json(blocked));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"error Failed to open output file: " + blocked});
}
