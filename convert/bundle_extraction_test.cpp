#include "convert/bundle_extraction.h"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "convert/convert_test_support.h"
#include "convert/preset_decryptor.h"
#include "core/command_options.h"
#include "core/environment.h"
#include "core/flatbuffers_wrapper.h"
#include "core/test_support.h"
#include "qev-presets_generated.h"

using namespace convert_testing;
using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr const char* kLeft = R"({"channel": 0, "gain": -3.5})";
constexpr const char* kRight = R"({"channel": 1, "gain": -2.0, "delay_ms": 1.25})";

// Sends std::cout and std::cerr into strings for the life of the object.
class ConsoleCapture {
 public:
  ConsoleCapture() : out_buffer_(std::cout.rdbuf(out_.rdbuf())), err_buffer_(std::cerr.rdbuf(err_.rdbuf())) {}
  ~ConsoleCapture() {
    std::cout.rdbuf(out_buffer_);
    std::cerr.rdbuf(err_buffer_);
  }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;
  std::string out() const { return out_.str(); }
  std::string err() const { return err_.str(); }

 private:
  std::ostringstream out_;
  std::ostringstream err_;
  std::streambuf* out_buffer_;
  std::streambuf* err_buffer_;
};

// The lines printed after each "Processing: " line, keyed by that line.
std::map<std::string, std::vector<std::string>> lines_per_bundle(const std::string& out) {
  std::map<std::string, std::vector<std::string>> result;
  std::istringstream in(out);
  std::string current;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Processing: ", 0) == 0) {
      current = line;
      result[current];
    } else {
      result[current].push_back(line);
    }
  }
  return result;
}

// Every file and folder below `root` except the subtree `excluded`; folders
// map to "<folder>", files to their bytes.
std::map<std::string, std::string> entries_outside(const fs::path& root, const fs::path& excluded) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == excluded) {
      it.disable_recursion_pending();
      continue;
    }
    entries[fs::relative(it->path(), root).generic_string()] =
        it->is_directory() ? std::string("<folder>") : read_file(it->path());
  }
  return entries;
}

class BundleExtractionTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(source); }

  bool extract() { return extract_bundles(source, output, options); }

  // Bundle file names of `source` in the order the file system lists them.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(source)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  TempDir dir;
  fs::path source = dir.path() / "bundles";
  fs::path output = dir.path() / "out";
  ScopedEnv pass_phrase{kPassPhraseVariable, std::string(kTestPassPhrase)};
  CommandOptions options;
  ConsoleCapture console;
};

TestPreset stereo_preset() {
  TestPreset preset;
  preset.file_names = {"L.bin", "R"};
  preset.files = {encrypt(kLeft), encrypt(kRight)};
  return preset;
}

}  // namespace

TEST_F(BundleExtractionTest, WritesStoredAndDecryptedFilesPerChannel) {
  const TestPreset preset = stereo_preset();
  write_bundle(source / "Arc.qevspk", preset);
  output = source / ".." / "out";  // progress lines are relative to the folder itself

  ASSERT_TRUE(extract());

  const std::string folder = "speaker-presets/Halden Sonic - Arc/";
  EXPECT_EQ(snapshot_tree(dir.path() / "out"), (std::map<std::string, std::string>{
                                                   {folder + "L.rqspkr", preset.files[0]},
                                                   {folder + "L.json", kLeft},
                                                   {folder + "R.rqspkr", preset.files[1]},
                                                   {folder + "R.json", kRight},
                                               }));
  EXPECT_EQ(console.out(), "Processing: \"Arc.qevspk\"\n"
                           "  -> " + folder + "L.rqspkr\n"
                           "  -> " + folder + "L.json\n"
                           "  -> " + folder + "R.rqspkr\n"
                           "  -> " + folder + "R.json\n");
  EXPECT_EQ(console.err(), "");
}

TEST_F(BundleExtractionTest, ChannelsBeyondFileNamesGetTheEmptyName) {
  TestPreset preset;
  preset.file_names = {"A.b.bin", ".hidden"};
  preset.files = {encrypt("a"), encrypt("hidden"), encrypt("third")};
  write_bundle(source / "three.qevspk", preset);

  ASSERT_TRUE(extract());

  const std::string folder = "speaker-presets/Halden Sonic - Arc/";
  EXPECT_EQ(snapshot_tree(output), (std::map<std::string, std::string>{
                                       {folder + "A.b.rqspkr", preset.files[0]},
                                       {folder + "A.b.json", "a"},
                                       {folder + ".hidden.rqspkr", preset.files[1]},
                                       {folder + ".hidden.json", "hidden"},
                                       {folder + ".rqspkr", preset.files[2]},
                                       {folder + ".rqspkr.json", "third"},
                                   }));
}

TEST_F(BundleExtractionTest, BlankPresetsAndTideLineGetTheirDeviceFolders) {
  TestPreset blank;
  blank.blank = true;
  blank.file_names = {"F.bin"};
  blank.files = {encrypt("factory")};
  TestPreset tide_line;
  tide_line.family = "Tide Line";
  tide_line.file_names = {"T.bin"};
  tide_line.files = {encrypt("tide")};
  write_bundle(source / "blank.qevspk", blank);
  write_bundle(source / "tide.qevspk", tide_line);

  ASSERT_TRUE(extract());

  const auto files = snapshot_tree(output);
  EXPECT_EQ(files.at("speaker-presets/Factory Folder/F.json"), "factory");
  EXPECT_EQ(files.at("speaker-presets/Halden Sonic - TideLine/T.json"), "tide");
  EXPECT_EQ(files.size(), 4u);
}

TEST_F(BundleExtractionTest, BundlesSharingADeviceFolderOverwriteInListingOrder) {
  TestPreset first;
  first.file_names = {"L.bin", "A.bin"};
  first.files = {encrypt("first L"), encrypt("A")};
  TestPreset second;
  second.file_names = {"L.bin", "B.bin"};
  second.files = {encrypt("second L"), encrypt("B")};
  write_bundle(source / "first.qevspk", first);
  write_bundle(source / "second.qevspk", second);

  ASSERT_TRUE(extract());

  const std::string later = listing().back() == "first.qevspk" ? "first L" : "second L";
  const auto files = snapshot_tree(output / "speaker-presets" / "Halden Sonic - Arc");
  EXPECT_EQ(files.at("L.json"), later);
  EXPECT_EQ(files.at("A.json"), "A");
  EXPECT_EQ(files.at("B.json"), "B");
}

TEST_F(BundleExtractionTest, UnusableBundlesAreSkippedAfterTheirProcessingLine) {
  write_bundle(source / "good-1.qevspk", stereo_preset());
  TestPreset other = stereo_preset();
  other.brand = "Other";
  write_bundle(source / "good-2.qevspk", other);
  write_file(source / "empty.qevspk", "");
  write_file(source / "garbage.qevspk", std::string(64, '\x7f'));
  TestPreset no_files;
  no_files.file_names = {"L.bin"};
  write_bundle(source / "no-files.qevspk", no_files);
  {
    tolvek::qev::SpeakerPresetBundleT bundle;
    bundle.files.push_back(std::make_unique<tolvek::qev::SpeakerPresetFileT>());
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(tolvek::qev::SpeakerPresetBundle::Pack(builder, &bundle));
    write_file(source / "no-metadata.qevspk",
               std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize()));
  }

  ASSERT_TRUE(extract());

  const auto lines = lines_per_bundle(console.out());
  EXPECT_EQ(lines.size(), 6u);
  for (const char* bad : {"empty", "garbage", "no-files", "no-metadata"}) {
    EXPECT_EQ(lines.at("Processing: \"" + std::string(bad) + ".qevspk\""), std::vector<std::string>{}) << bad;
  }
  EXPECT_EQ(lines.at("Processing: \"good-1.qevspk\"").size(), 4u);
  EXPECT_EQ(lines.at("Processing: \"good-2.qevspk\"").size(), 4u);
  EXPECT_EQ(snapshot_tree(output).size(), 8u);
  EXPECT_EQ(console.err(), "");
}

TEST_F(BundleExtractionTest, BundleTooLargeForABufferIsSkippedUnread) {
  write_bundle(source / "good.qevspk", stereo_preset());
  write_file(source / "huge.qevspk", "");
  fs::resize_file(source / "huge.qevspk", kMaxBinaryFileSize + 1);  // sparse: no data blocks
  LogCapture log("FBW");

  ASSERT_TRUE(extract());

  const auto lines = lines_per_bundle(console.out());
  EXPECT_EQ(lines.at("Processing: \"huge.qevspk\""), std::vector<std::string>{});
  EXPECT_EQ(lines.at("Processing: \"good.qevspk\"").size(), 4u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"error FlatBuffersWrapper::load_binary_file - ERROR: file too large "
                                                  "(2147483648 bytes, at most 2147483647): " +
                                                  (source / "huge.qevspk").string()});
}

TEST_F(BundleExtractionTest, FolderWithoutBundlesSaysSoAndSucceeds) {
  write_bundle(source / "upper.QEVSPK", stereo_preset());
  write_bundle(source / "sub" / "nested.qevspk", stereo_preset());
  write_bundle(source / "copy.qevspk.bak", stereo_preset());
  fs::create_directories(source / "folder.qevspk");

  ASSERT_TRUE(extract());

  EXPECT_EQ(console.out(), "No .qevspk files found in: " + quoted(source.string()) + "\n");
  EXPECT_TRUE(fs::is_directory(output / "speaker-presets"));
  EXPECT_TRUE(fs::is_empty(output / "speaker-presets"));
}

TEST_F(BundleExtractionTest, UnusableSourceFolderIsReportedAndNothingIsCreated) {
  write_file(dir.path() / "a-file", "not a folder");
  for (const fs::path& bad : {dir.path() / "missing", dir.path() / "a-file"}) {
    ConsoleCapture capture;
    EXPECT_FALSE(extract_bundles(bad, output, options));
    EXPECT_EQ(capture.err(), "Invalid source directory: " + quoted(bad.string()) + "\n");
    EXPECT_FALSE(fs::exists(output));
  }
}

TEST_F(BundleExtractionTest, TimestampFileHoldsTheLastBundlesVersion) {
  TestPreset older = stereo_preset();
  older.version_timestamp = 1600000000;
  TestPreset newer = stereo_preset();
  newer.version_timestamp = 1700000001;
  write_bundle(source / "older.qevspk", older);
  write_bundle(source / "newer.qevspk", newer);
  options.write_timestamp = true;

  ASSERT_TRUE(extract());

  EXPECT_EQ(read_file(output / "timestamp.txt"), listing().back() == "older.qevspk" ? "1600000000" : "1700000001");
}

TEST_F(BundleExtractionTest, UnwritableTimestampFileIsReportedAndTheRunGoesOn) {
  write_bundle(source / "Arc.qevspk", stereo_preset());
  fs::create_directories(output / "timestamp.txt" / "in the way");
  options.write_timestamp = true;
  ConsoleCapture capture;

  ASSERT_TRUE(extract());

  EXPECT_EQ(capture.err(), "Failed to write " + quoted((output / "timestamp.txt").string()) + "\n");
  EXPECT_EQ(snapshot_tree(output / "speaker-presets").size(), 4u);
}

TEST_F(BundleExtractionTest, TimestampRequestedForBundleWithoutVersionEndsTheRun) {
  TestPreset preset = stereo_preset();
  preset.version_timestamp.reset();
  write_bundle(source / "unversioned.qevspk", preset);
  options.write_timestamp = true;

  try {
    extract();
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 "Bundle \"unversioned.qevspk\" has no version_timestamp in its metadata, so timestamp.txt cannot be "
                 "written.");
  }
}

TEST_F(BundleExtractionTest, DecryptionErrorEndsTheRunKeepingEarlierChannels) {
  TestPreset preset;
  preset.file_names = {"L.bin", "R.bin"};
  preset.files = {encrypt(kLeft), "plain text, not stored form"};
  write_bundle(source / "broken.qevspk", preset);

  try {
    extract();
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Failed to decrypt data.");
  }
  const auto files = snapshot_tree(output);
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(files.at("speaker-presets/Halden Sonic - Arc/L.json"), kLeft);
}

TEST_F(BundleExtractionTest, UnwritableFileIsReportedAndTheRunGoesOn) {
  struct Case {
    const char* name;
    const char* reason;
    void (*block)(const fs::path& file);
  };
  const Case cases[] = {
      {"folder in the way", "Is a directory", [](const fs::path& file) { fs::create_directories(file); }},
      {"device full", "No space left on device",
       [](const fs::path& file) { fs::create_symlink("/dev/full", file); }},
  };
  const TestPreset preset = stereo_preset();
  write_bundle(source / "Arc.qevspk", preset);
  const fs::path folder = output / "speaker-presets" / "Halden Sonic - Arc";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "device full" && !fs::exists("/dev/full")) {
      continue;
    }
    fs::remove_all(output);
    fs::create_directories(folder);
    c.block(folder / "L.rqspkr");
    ConsoleCapture capture;

    ASSERT_TRUE(extract());

    EXPECT_EQ(capture.err(), "Failed to write converted file " + quoted((folder / "L.rqspkr").string()) + ": " +
                                 c.reason + "\n");
    const auto lines = lines_per_bundle(capture.out()).at("Processing: \"Arc.qevspk\"");
    EXPECT_EQ(lines, (std::vector<std::string>{"  -> speaker-presets/Halden Sonic - Arc/L.json",
                                               "  -> speaker-presets/Halden Sonic - Arc/R.rqspkr",
                                               "  -> speaker-presets/Halden Sonic - Arc/R.json"}));
  }
}

TEST_F(BundleExtractionTest, ListedPathsAreTheCanonicalPathsRelativeToTheCanonicalOutput) {
  // The output folder, a device folder and one channel file are links; the
  // listed paths resolve them the way weakly_canonical does.
  const fs::path real_output = dir.path() / "real-out";
  fs::create_directories(real_output / "speaker-presets");
  fs::create_directories(real_output / "arc-elsewhere");
  fs::create_directories(real_output / "moved");
  write_file(real_output / "moved" / "L-target.json", "old");
  fs::create_symlink(real_output / "arc-elsewhere", real_output / "speaker-presets" / "Halden Sonic - Arc");
  fs::create_symlink("../moved/L-target.json", real_output / "arc-elsewhere" / "L.json");
  fs::create_directory_symlink(real_output, output);
  write_bundle(source / "Arc.qevspk", stereo_preset());
  TestPreset reef = stereo_preset();
  reef.family = "Reef";
  write_bundle(source / "Reef.qevspk", reef);

  ASSERT_TRUE(extract());

  const fs::path canonical_output = fs::weakly_canonical(output);
  for (const char* family : {"Arc", "Reef"}) {
    SCOPED_TRACE(family);
    const fs::path folder = output / "speaker-presets" / ("Halden Sonic - " + std::string(family));
    std::vector<std::string> expected;
    for (const char* name : {"L.rqspkr", "L.json", "R.rqspkr", "R.json"}) {
      expected.push_back("  -> " + fs::weakly_canonical(folder / name).lexically_relative(canonical_output).string());
    }
    EXPECT_EQ(lines_per_bundle(console.out()).at("Processing: \"" + std::string(family) + ".qevspk\""), expected);
  }
  EXPECT_EQ(lines_per_bundle(console.out()).at("Processing: \"Arc.qevspk\"")[1], "  -> moved/L-target.json");
  EXPECT_EQ(read_file(real_output / "moved" / "L-target.json"), kLeft);
}

TEST(BundleExtractionSafetyTest, NamesThatLeaveTheirFolderAreRefused) {
  struct Case {
    const char* name;
    std::string brand;
    std::string family;
    std::string file_name;  // "{victim}" stands for the absolute path of the victim folder
    std::string refusal;    // empty: the bundle is converted
  };
  const Case cases[] = {
      {"dot-dot channel", "Evil", "Arc", "..", "its channel name \"..\""},
      {"dot channel", "Evil", "Arc", ".", "its channel name \".\""},
      {"channel in a subfolder", "Evil", "Arc", "../../../victim/planted.bin",
       "its channel name \"../../../victim/planted.bin\""},
      {"absolute channel", "Evil", "Arc", "{victim}/planted.bin", "its channel name \"{victim}/planted.bin\""},
      {"brand with slash", "../../victim", "Arc", "L.bin", "its device folder name \"../../victim - Arc\""},
      {"brand with backslash", "..\\..\\victim", "Arc", "L.bin",
       "its device folder name \"..\\\\..\\\\victim - Arc\""},
      {"family climbing out", "Evil", "x/../../../victim", "L.bin",
       "its device folder name \"Evil - x/../../../victim\""},
      {"family dot-dot stays inside", "Evil", "..", "L.bin", ""},
  };
  ScopedEnv pass_phrase(kPassPhraseVariable, std::string(kTestPassPhrase));
  const std::string stored = encrypt("payload");
  TestPreset good;
  good.brand = "Good";
  good.file_names = {"G.bin"};
  good.files = {stored};

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path output = root.path() / "out";
    write_file(root.path() / "victim" / "planted.rqspkr", "original");
    const auto substitute = [&](std::string text) {
      const std::string marker = "{victim}";
      if (const auto at = text.find(marker); at != std::string::npos) {
        text.replace(at, marker.size(), (root.path() / "victim").string());
      }
      return text;
    };
    TestPreset evil;
    evil.brand = c.brand;
    evil.family = c.family;
    evil.file_names = {substitute(c.file_name)};
    evil.files = {stored};
    write_bundle(root.path() / "bundles" / "evil.qevspk", evil);
    write_bundle(root.path() / "bundles" / "good.qevspk", good);
    const auto before = entries_outside(root.path(), output);

    ConsoleCapture console;
    ASSERT_TRUE(extract_bundles(root.path() / "bundles", output, CommandOptions{}));

    EXPECT_EQ(entries_outside(root.path(), output), before);
    const auto written = snapshot_tree(output);
    EXPECT_EQ(written.at("speaker-presets/Good - Arc/G.json"), "payload");
    if (c.refusal.empty()) {
      EXPECT_EQ(console.err(), "");
      EXPECT_EQ(written.size(), 4u);
    } else {
      EXPECT_EQ(console.err(),
                "Skipping \"evil.qevspk\": " + substitute(c.refusal) + " is not a single plain path component.\n");
      EXPECT_EQ(written.size(), 2u);
    }
  }
}

TEST(BundleRoundTripTest, BundlesFromTheCreateModeConvertBackToTheirPresetFiles) {
  struct Preset {
    const char* metadata;
    std::vector<std::pair<std::string, std::string>> files;  // file name and plaintext, in `file_names` order
    std::string device_folder;
  };
  const Preset presets[] = {
      {R"({ "preset_name": "Reef 12 Main", "speaker_brand": "Halden Sonic", "speaker_family": "Reef",
            "speaker_model": "Reef 12", "compatible_devices": ["KEEL4 Rack"], "file_names": ["Reef 12 Main.rqspkr"] })",
       {{"Reef 12 Main.rqspkr", R"({"channel": 0, "gain_db": -3.0})"}},
       "Halden Sonic - Reef"},
      {R"({ "preset_name": "TideLine 16", "speaker_brand": "Halden Sonic", "speaker_family": "TideLine",
            "speaker_model": "TideLine 16", "steering": true, "num_channels": 2, "compatible_devices": ["KEEL4 Rack"],
            "file_names": ["Ch1.rqspkr", "Ch2.rqspkr"] })",
       {{"Ch1.rqspkr", R"({"channel": 0, "tilt": -4})"}, {"Ch2.rqspkr", R"({"channel": 1, "delay_ms": 0.35})"}},
       "Halden Sonic - TideLine"},
      {R"({ "preset_name": "Blank", "is_blank_preset": true, "compatible_devices": ["KEEL4 Rack"],
            "file_names": ["Blank.rqspkr"] })",
       {{"Blank.rqspkr", R"({"channel": 0, "gain_db": 0.0})"}},
       "Factory Folder"},
  };
  TempDir dir;
  ScopedCwd cwd(dir.path());
  ScopedEnv config_folder("CONFIG_FOLDER_PATH", dir.path().string());
  const fs::path bank = dir.path() / "bank";
  fs::create_directories(bank);
  ScopedEnv preset_folder("PRESET_FOLDER_PATH", bank.string());
  ScopedEnv pass_phrase(kPassPhraseVariable, std::string(kTestPassPhrase));
  FlatBuffersWrapper context(false);

  std::map<std::string, std::string> expected;
  int number = 0;
  for (const Preset& preset : presets) {
    const fs::path folder = dir.path() / "presets" / std::to_string(++number);
    for (const auto& [name, plaintext] : preset.files) {
      const std::string stored = encrypt(plaintext);
      write_file(folder / name, stored);
      const std::string stem = fs::path(name).stem().string();
      expected["speaker-presets/" + preset.device_folder + "/" + stem + ".rqspkr"] = stored;
      expected["speaker-presets/" + preset.device_folder + "/" + stem + ".json"] = plaintext;
    }
    write_file(folder / "metadata.json", preset.metadata);
    ASSERT_TRUE(context.create_preset_bundle(folder / "metadata.json", bank.string()));
  }

  const fs::path output = dir.path() / "device";
  ConsoleCapture console;
  ASSERT_TRUE(extract_bundles(bank, output, CommandOptions{}));

  EXPECT_EQ(snapshot_tree(output), expected);
  EXPECT_EQ(console.err(), "");
}
