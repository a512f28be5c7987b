// Extraction writes only below its output folder, never through a link
// planted at a file's name, and tells when a bundle replaces a file that
// another bundle of the same run wrote.

#include "convert/bundle_extraction.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "convert/bundle_extraction_test_support.h"
#include "convert/device_record.h"
#include "core/bank_signing.h"
#include "core/environment.h"
#include "core/recording_reporter.h"
#include "core/run_files.h"
#include "core/test_support.h"

using namespace convert_testing;
using namespace testing_support;
namespace fs = std::filesystem;

TEST_F(BundleExtractionTest, LaterBundleReplacesAFileAnEarlierOneWroteAndTheClashIsReported) {
  struct Case {
    const char* name;
    const char* second_family;
    bool link_second_folder;  // its device folder is a link to the first one's
  };
  const Case cases[] = {
      {"same device folder", "Arc", false},
      {"device folder linked to the same folder", "Arc Link", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir run;
    source = run.path() / "bundles";
    output = run.path() / "out";
    const fs::path folder = output / "speaker-presets" / "Halden Sonic - Arc";
    const fs::path second_folder = output / "speaker-presets" / ("Halden Sonic - " + std::string(c.second_family));
    write_file(folder / "L.json", "from before the run");
    write_file(folder / "A.json", "from before the run");
    if (c.link_second_folder) {
      fs::create_directory_symlink(folder, second_folder);
    }
    TestPreset first;
    first.file_names = {"L.bin", "A.bin"};
    first.files = {encrypt(R"(["first L"])"), encrypt(R"(["A"])")};
    first.version_timestamp = 1700000001;
    TestPreset second;
    second.family = c.second_family;
    second.file_names = {"L.bin", "B.bin"};
    second.files = {encrypt(R"(["second L"])"), encrypt(R"(["B"])")};
    second.version_timestamp = 1700000002;
    write_bundle(source / "first.qevspk", first);  // bundles go in name order
    write_bundle(source / "second.qevspk", second);
    settings.write_timestamp = true;
    RecordingReporter recorded;

    // The first bundle is undone: its L is gone.
    EXPECT_EQ(counts(extract_bundles(source, output, settings, recorded)), std::make_tuple(true, 2u, 1u));

    EXPECT_EQ(snapshot_tree(folder), (std::map<std::string, std::string>{{"L.rqspkr", second.files[0]},
                                                                         {"L.json", R"(["second L"])"},
                                                                         {"A.rqspkr", first.files[1]},
                                                                         {"A.json", R"(["A"])"},
                                                                         {"B.rqspkr", second.files[1]},
                                                                         {"B.json", R"(["B"])"}}));
    EXPECT_EQ(read_file(output / "timestamp.txt"), "1700000002");
    std::vector<std::string> second_lines;
    for (const char* name : {"L.rqspkr", "L.json"}) {
      second_lines.push_back("! Replacing " + quoted((second_folder / name).string()) +
                             " from \"first.qevspk\" by the one from \"second.qevspk\": both bundles hold a file of "
                             "that name; the later one is kept.");
      second_lines.push_back("  -> speaker-presets/Halden Sonic - Arc/" + std::string(name));
    }
    for (const char* name : {"B.rqspkr", "B.json"}) {
      second_lines.push_back("  -> speaker-presets/Halden Sonic - Arc/" + std::string(name));
    }
    EXPECT_EQ(lines_per_bundle(recorded).at("Processing: \"second.qevspk\""), second_lines);
  }
}

TEST_F(BundleExtractionTest, BundleHoldingTwoFilesOfOneNameKeepsTheLaterAndIsUndone) {
  TestPreset twice = stereo_preset();
  twice.file_names = {"L.bin", "L.rqspkr"};
  write_bundle(source / "twice.qevspk", twice);

  EXPECT_EQ(counts(extract()), std::make_tuple(true, 1u, 1u));

  const fs::path folder = output / "speaker-presets" / "Halden Sonic - Arc";
  EXPECT_EQ(snapshot_tree(folder),
            (std::map<std::string, std::string>{{"L.rqspkr", twice.files[1]}, {"L.json", kRight}}));
  EXPECT_EQ(reporter.problem_lines(),
            (std::vector<std::string>{
                "Replacing " + quoted((folder / "L.rqspkr").string()) +
                    " from \"twice.qevspk\" by the one from \"twice.qevspk\": it holds two files of that name; the "
                    "later one is kept.",
                "Replacing " + quoted((folder / "L.json").string()) +
                    " from \"twice.qevspk\" by the one from \"twice.qevspk\": it holds two files of that name; the "
                    "later one is kept."}));
}

// A reporter that, as the line `trigger` comes, moves the file `from` to
// `to` and rewrites it there: the file at `to` then has the number in the
// file system that the file at `from` had, as a new file of another run
// may get the number of one this run wrote once that run replaced it.
class ReplacingReporter : public RecordingReporter {
 public:
  ReplacingReporter(std::string trigger, fs::path from, fs::path to)
      : trigger_(std::move(trigger)), from_(std::move(from)), to_(std::move(to)) {}
  void progress(std::string_view line) override {
    if (line == trigger_) {
      fs::rename(from_, to_);
      std::ofstream(to_, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc) << "another run's file";
    }
    RecordingReporter::progress(line);
  }

 private:
  std::string trigger_;
  fs::path from_;
  fs::path to_;
};

TEST_F(BundleExtractionTest, FileOfAnotherRunIsNotTakenForOneThisRunWrote) {
  TestPreset first = stereo_preset();
  TestPreset second = stereo_preset();
  second.file_names = {"M.bin"};
  second.files = {encrypt(R"(["M"])")};
  write_bundle(source / "first.qevspk", first);
  write_bundle(source / "second.qevspk", second);
  const fs::path folder = output / "speaker-presets" / "Halden Sonic - Arc";
  ReplacingReporter replacing("Processing: \"second.qevspk\"", folder / "L.json", folder / "M.json");

  EXPECT_EQ(counts(extract_bundles(source, output, settings, replacing)), std::make_tuple(true, 2u, 0u));

  EXPECT_EQ(replacing.problem_lines(), std::vector<std::string>{});
  EXPECT_EQ(read_file(folder / "M.json"), R"(["M"])");
}

TEST_F(BundleExtractionTest, UnwritableFileIsReportedAndTheRunGoesOnWithoutTheBundlesTimestamp) {
  write_bundle(source / "Arc.qevspk", stereo_preset());
  const fs::path folder = output / "speaker-presets" / "Halden Sonic - Arc";
  fs::create_directories(folder / "L.rqspkr" / "in the way");
  settings.write_timestamp = true;

  EXPECT_EQ(counts(extract()), std::make_tuple(true, 1u, 1u));

  const auto lines = lines_per_bundle(reporter).at("Processing: \"Arc.qevspk\"");
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "! Failed to write converted file " + quoted((folder / "L.rqspkr").string()) + ": Is a directory",
                "  -> speaker-presets/Halden Sonic - Arc/L.json", "  -> speaker-presets/Halden Sonic - Arc/R.rqspkr",
                "  -> speaker-presets/Halden Sonic - Arc/R.json"}));
  EXPECT_EQ(snapshot_tree(folder).size(), 3u) << "nothing left of the failed write";
  EXPECT_FALSE(fs::exists(output / "timestamp.txt")) << "the device folder lacks a file of that version";
}

TEST_F(BundleExtractionTest, LinksAtTheNamesOfWrittenFilesAreReplacedNotFollowed) {
  // "speaker-presets" links to a device's mount, as a user may set it up:
  // that link is followed.
  const fs::path mount = dir.path() / "device-mount";
  const fs::path folder = mount / "Halden Sonic - Arc";
  fs::create_directories(folder);
  fs::create_directories(output);
  fs::create_directory_symlink(mount, output / "speaker-presets");
  const fs::path victim = dir.path() / "victim.txt";
  const fs::path timestamp_victim = dir.path() / "victim-timestamp.txt";
  const fs::path dangling_target = dir.path() / "made-through-link.json";
  write_file(victim, "precious");
  write_file(timestamp_victim, "precious too");
  fs::create_symlink(victim, folder / "L.rqspkr");
  fs::create_symlink(dangling_target, folder / "L.json");
  fs::create_symlink(timestamp_victim, output / "timestamp.txt");
  const TestPreset preset = stereo_preset();
  write_bundle(source / "Arc.qevspk", preset);
  settings.write_timestamp = true;

  EXPECT_EQ(counts(extract()), std::make_tuple(true, 1u, 0u));

  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(read_file(timestamp_victim), "precious too");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dangling_target)));
  for (const fs::path& file : {folder / "L.rqspkr", folder / "L.json", output / "timestamp.txt"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
  }
  EXPECT_EQ(snapshot_tree(folder),
            (std::map<std::string, std::string>{
                {"L.rqspkr", preset.files[0]}, {"L.json", kLeft}, {"R.rqspkr", preset.files[1]}, {"R.json", kRight}}));
  EXPECT_EQ(read_file(output / "timestamp.txt"), "1700000000");
  EXPECT_EQ(reporter.problem_lines(), std::vector<std::string>{});
}

TEST_F(BundleExtractionTest, ListedPathsAreTheCanonicalPathsRelativeToTheCanonicalOutput) {
  // The output folder and a device folder are links, which are followed; a
  // link at a channel file's name is replaced by the file.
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

  EXPECT_EQ(counts(extract()), std::make_tuple(true, 2u, 0u));

  const fs::path canonical_output = fs::weakly_canonical(output);
  for (const char* family : {"Arc", "Reef"}) {
    SCOPED_TRACE(family);
    const fs::path folder = output / "speaker-presets" / ("Halden Sonic - " + std::string(family));
    std::vector<std::string> expected;
    for (const char* name : {"L.rqspkr", "L.json", "R.rqspkr", "R.json"}) {
      expected.push_back("  -> " + fs::weakly_canonical(folder / name).lexically_relative(canonical_output).string());
    }
    EXPECT_EQ(lines_per_bundle(reporter).at("Processing: \"" + std::string(family) + ".qevspk\""), expected);
  }
  EXPECT_EQ(lines_per_bundle(reporter).at("Processing: \"Arc.qevspk\"")[1], "  -> arc-elsewhere/L.json");
  EXPECT_EQ(read_file(real_output / "arc-elsewhere" / "L.json"), kLeft);
  EXPECT_EQ(read_file(real_output / "moved" / "L-target.json"), "old");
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
      {"brand with backslash", "..\\..\\victim", "Arc", "L.bin", "its device folder name \"..\\\\..\\\\victim - Arc\""},
      {"family climbing out", "Evil", "x/../../../victim", "L.bin",
       "its device folder name \"Evil - x/../../../victim\""},
      {"family ending in a dot", "Evil", "..", "L.bin", "its device folder name \"Evil - ..\""},
      {"family of dots stays inside", "Evil", ".. Arc", "L.bin", ""},
  };
  const std::string stored = encrypt(R"({"payload": 1})");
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

    RecordingReporter reporter;
    const auto result = extract_bundles(root.path() / "bundles", output, test_settings(), reporter);

    EXPECT_EQ(entries_outside(root.path(), output), before);
    const auto written = snapshot_tree(output);
    EXPECT_EQ(written.at("speaker-presets/Good - Arc/G.json"), R"({"payload": 1})");
    EXPECT_EQ(counts(result), std::make_tuple(true, 2u, c.refusal.empty() ? 0u : 1u));
    if (c.refusal.empty()) {
      EXPECT_EQ(reporter.problem_lines(), std::vector<std::string>{});
      EXPECT_EQ(written.size(), 4u);
    } else {
      EXPECT_EQ(lines_per_bundle(reporter).at("Processing: \"evil.qevspk\""),
                std::vector<std::string>{"! Skipping \"evil.qevspk\": " + substitute(c.refusal) +
                                         " is not a single plain path component."});
      EXPECT_EQ(written.size(), 2u);
    }
  }
}

TEST_F(BundleExtractionTest, TemporaryFilesOfEndedRunsOfThisMachineAreRemovedFromTheFoldersWritten) {
  const std::string this_machine = run_tag().substr(0, run_tag().find('-'));
  const std::string other_machine = this_machine == "0123456789ab" ? "ba9876543210" : "0123456789ab";
  const std::string ended = std::to_string(ended_process_id());
  const std::string abandoned = ".qev-tmp-" + this_machine + "-" + ended + "-0";
  const std::string foreign = ".qev-tmp-" + other_machine + "-" + ended + "-0";  // may belong to a live run
  const fs::path folder = output / "speaker-presets" / "Halden Sonic - Arc";
  for (const fs::path& place : {folder, output}) {
    write_file(place / abandoned, "partial");
    write_file(place / foreign, "in flight elsewhere");
  }
  write_bundle(source / "Arc.qevspk", stereo_preset());
  settings.write_timestamp = true;

  EXPECT_EQ(counts(extract()), std::make_tuple(true, 1u, 0u));

  for (const fs::path& place : {folder, output}) {
    EXPECT_FALSE(fs::exists(place / abandoned)) << place;
    EXPECT_EQ(read_file(place / foreign), "in flight elsewhere") << place;
  }
}

// The hashes a run records are computed apart from the writing (on a
// thread of their own, in batches): each preset's must still be those of
// its own bundle and of its own files, in the order of its files, however
// many bundles the run converts.
TEST_F(BundleExtractionTest, EachInstalledPresetIsRecordedWithTheHashesOfItsOwnBundleAndFiles) {
  const std::string stored_left = encrypt(kLeft);
  const std::string stored_right = encrypt(kRight);
  constexpr int kBundles = 37;  // more than the batches the hashing thread takes
  for (int i = 0; i < kBundles; ++i) {
    TestPreset preset;
    preset.family = "Arc " + std::to_string(i % 3);
    preset.version_timestamp = 1700000000u + static_cast<std::uint64_t>(i);
    preset.file_names = {"P" + std::to_string(i) + " L.bin", "P" + std::to_string(i) + " R.bin"};
    preset.files = {i % 2 == 0 ? stored_left : stored_right, i % 2 == 0 ? stored_right : stored_left};
    write_bundle(source / ("P" + std::to_string(100 + i) + ".qevspk"), preset);
  }
  Extraction extraction(output, settings, reporter);
  for (const fs::path& bundle : bundle_files_of(source)) {
    extraction.convert_bundle(bundle);
  }
  const std::vector<InstalledPreset> installed = extraction.installed();
  ASSERT_EQ(installed.size(), static_cast<std::size_t>(kBundles));
  for (const InstalledPreset& preset : installed) {
    const std::string bundle_bytes = read_file(source / preset.bundle.name);
    EXPECT_EQ(preset.bundle.size, bundle_bytes.size());
    EXPECT_EQ(preset.bundle.sha256, sha256_hex(bundle_bytes)) << preset.bundle.name;
    ASSERT_EQ(preset.files.size(), 4u);
    for (const RecordedFile& file : preset.files) {
      const std::string bytes = read_file(output / preset.relative_path(file));
      EXPECT_EQ(file.size, bytes.size());
      EXPECT_EQ(file.sha256, sha256_hex(bytes)) << preset.bundle.name << " " << file.name;
      EXPECT_EQ(file.modified, modification_ticks(output / preset.relative_path(file)));
    }
  }
}
