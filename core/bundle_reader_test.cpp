/*
 * Builds bundles in memory, writes them to a scratch folder and reads them back through
 * read_bundle. One test follows a good bundle to its metadata and stored files; the other runs a
 * table of unusable paths and compares fault, path, size and log lines for each. The helpers leave
 * out chosen parts of a bundle, so that a row can fail at the verifier or only at the later
 * completeness check.
 */
#include "core/bundle_reader.h"

#include <functional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <flatbuffers/flatbuffers.h>
#include <gtest/gtest.h>

#include "core/file_io.h"
#include "core/test_support.h"
#include "qev-presets_generated.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// The bytes of a bundle with the metadata `metadata` (none when null) and
// the preset files `files` (no vector at all when `with_files` is false).
std::string bundle_bytes(const tolvek::qev::SpeakerPresetInfoT* metadata, const std::vector<std::string>& files,
                         bool with_files = true) {
  // Children are written before the table that refers to them, because FlatBuffers does not allow
  // nested building. A null offset leaves its field out of the finished bundle, which is how the
  // metadata or the file vector goes missing; an empty `files` with `with_files` true still stores
  // a vector, of length 0.
  flatbuffers::FlatBufferBuilder builder;
  const auto info = metadata != nullptr ? tolvek::qev::SpeakerPresetInfo::Pack(builder, metadata)
                                        : flatbuffers::Offset<tolvek::qev::SpeakerPresetInfo>();
  std::vector<flatbuffers::Offset<tolvek::qev::SpeakerPresetFile>> offsets;
  for (const std::string& file : files) {
    // An empty string is stored as a data vector of length 0; the field itself is present.
    offsets.push_back(tolvek::qev::CreateSpeakerPresetFile(
        builder, builder.CreateVector(reinterpret_cast<const std::uint8_t*>(file.data()), file.size())));
  }
  const auto vector = with_files ? builder.CreateVector(offsets)
                                 : flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<tolvek::qev::SpeakerPresetFile>>>();
  // Finished without a file identifier, which read_bundle does not ask for.
  builder.Finish(tolvek::qev::CreateSpeakerPresetBundle(builder, info, vector));
  return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
}

tolvek::qev::SpeakerPresetInfoT reef_metadata() {
  tolvek::qev::SpeakerPresetInfoT info;
  info.preset_name = "Reef 12 Main";
  info.speaker_brand = "Halden Sonic";
  info.file_names = {"L.bin", "R.bin"};
  return info;
}

// A bundle whose metadata table has no preset_name, which the schema
// requires: the builder's object API always writes one, so the table is
// made by hand.
std::string bundle_without_preset_name() {
  flatbuffers::FlatBufferBuilder builder;
  // Ending the table with no field added skips the required-field check that the generated builder
  // makes in its Finish. The result is well-formed except for the absent preset_name, so the
  // verifier's required-field check is what must refuse it.
  const auto start = builder.StartTable();
  const flatbuffers::Offset<tolvek::qev::SpeakerPresetInfo> info(builder.EndTable(start));
  const std::string stored = "stored";
  const std::vector<flatbuffers::Offset<tolvek::qev::SpeakerPresetFile>> files{tolvek::qev::CreateSpeakerPresetFile(
      builder, builder.CreateVector(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()))};
  builder.Finish(tolvek::qev::CreateSpeakerPresetBundle(builder, info, builder.CreateVector(files)));
  return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
}

// The expected line starts with the log level, as LogCapture gives its lines.
std::string file_not_found(const fs::path& path) {
  return "error FlatBuffersWrapper::load_binary_file - ERROR: file not found: " + path.string();
}

std::string not_regular(const fs::path& path) {
  return "error FlatBuffersWrapper::load_binary_file - ERROR: not a regular file: " + path.string();
}

}  // namespace

TEST(BundleReaderTest, GivesTheMetadataAndTheStoredFiles) {
  TempDir dir;
  const fs::path path = dir.path() / "Reef 12 Main.qevspk";
  const tolvek::qev::SpeakerPresetInfoT metadata = reef_metadata();
  // The second file is empty, to show that it still counts in file_count() and gives an empty
  // view.
  write_file(path, bundle_bytes(&metadata, {"left text", ""}));
  const auto bundle = read_bundle(path);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->metadata().preset_name()->str(), "Reef 12 Main");
  EXPECT_EQ(bundle->metadata().file_names()->size(), 2u);
  ASSERT_EQ(bundle->file_count(), 2u);
  EXPECT_EQ(bundle->file_data(0), "left text");
  EXPECT_EQ(bundle->file_data(1), "");  // a file without data
}

// Every way a bundle file can be unusable has its own reason, and the read
// failures (not the others) are logged as load_binary_file logs them.
TEST(BundleReaderTest, EachBrokenBundleHasItsReason) {
  TempDir dir;
  const tolvek::qev::SpeakerPresetInfoT metadata = reef_metadata();
  const std::string good = bundle_bytes(&metadata, {"left", "right"});
  // `make` puts the unusable thing at the given path, and `log` gives the exact lines expected for
  // that path. Both take the path because it is chosen in the loop.
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> make;
    BundleFault fault;
    std::function<std::vector<std::string>(const fs::path&)> log;
  };
  const auto no_log = [](const fs::path&) { return std::vector<std::string>{}; };
  // The inner lambda copies `bytes`, since it is kept in the table and runs after this call has
  // returned.
  const auto write = [](std::string bytes) { return [bytes](const fs::path& path) { write_file(path, bytes); }; };
  // The rows follow the order of read_bundle's steps: failures to read, then bytes that the
  // verifier refuses, then bundles that verify but lack metadata or files. The last two rows
  // differ in that one has no file vector and the other has one of length 0; is_complete refuses
  // both.
  const std::vector<Row> rows = {
      {"missing", [](const fs::path&) {}, BundleFault::missing,
       [](const fs::path& path) { return std::vector<std::string>{file_not_found(path)}; }},
      {"a folder", [](const fs::path& path) { fs::create_directory(path); }, BundleFault::not_regular,
       [](const fs::path& path) { return std::vector<std::string>{not_regular(path)}; }},
#ifndef _WIN32
      // No writer: reading it would wait forever.
      {"a named pipe", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       BundleFault::not_regular, [](const fs::path& path) { return std::vector<std::string>{not_regular(path)}; }},
#endif
      {"too large",
       [](const fs::path& path) {
         // resize_file needs an existing file. The new size is one byte over the limit, 2147483647
         // + 1 = 2147483648, so the row tests the boundary itself.
         write_file(path, "");
         fs::resize_file(path, kMaxBinaryFileSize + 1);  // sparse: no data blocks
       },
       BundleFault::too_large,
       [](const fs::path& path) {
         return std::vector<std::string>{
             "error FlatBuffersWrapper::load_binary_file - ERROR: file too large (2147483648 bytes, at most "
             "2147483647): " +
             path.string()};
       }},
      {"empty", write(""), BundleFault::not_verified, no_log},
      {"truncated", write(good.substr(0, good.size() / 2)), BundleFault::not_verified, no_log},
      {"garbage", write(std::string(64, '\x7f')), BundleFault::not_verified, no_log},
      {"text", write("{\"preset_name\": \"Reef 12 Main\"}\n"), BundleFault::not_verified, no_log},
      {"metadata without its required preset_name", write(bundle_without_preset_name()), BundleFault::not_verified,
       no_log},
      {"no metadata", write(bundle_bytes(nullptr, {"left"})), BundleFault::incomplete, no_log},
      {"no files", write(bundle_bytes(&metadata, {}, false)), BundleFault::incomplete, no_log},
      {"an empty list of files", write(bundle_bytes(&metadata, {})), BundleFault::incomplete, no_log},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    // The row's index gives it a path of its own, so nothing left by an earlier row is there when
    // `make` runs.
    const fs::path path = dir.path() / ("bundle " + std::to_string(i) + ".qevspk");
    row.make(path);
    const auto bundle = read_bundle(path);
    ASSERT_FALSE(bundle);
    EXPECT_EQ(bundle.error().fault, row.fault);
    EXPECT_EQ(bundle.error().path, path);
    // The size is filled in for too_large alone; a folder or a pipe must report 0 too.
    EXPECT_EQ(bundle.error().size, row.fault == BundleFault::too_large ? kMaxBinaryFileSize + 1 : 0u);
    // The capture starts after read_bundle has returned, so the lines compared are those of
    // log_bundle_read_failure.
    LogCapture log("FBW");
    log_bundle_read_failure(bundle.error());
    // Whole lists are compared, so a no_log row fails if even one line is logged.
    EXPECT_EQ(log.lines(), row.log(path));
  }
}
