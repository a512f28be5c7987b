/*
 * Runs extract_bundles against real folders on disk and compares what it leaves there, what it
 * reports and what it returns. The fixture tests put bundles into the source folder, adjust
 * `settings` where needed, call extract() and then read back the output tree and the recorded
 * lines. Bundles that cannot be used are expected to be skipped while the run goes on, whereas a
 * failed decryption or a missing version that the timestamp needs ends the run with an exception.
 * The memory test does its extraction in a forked child, and the round trip test builds its
 * bundles with the create mode instead of the test helper.
 */
#include "convert/bundle_extraction.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "convert/bundle_extraction_test_support.h"
#include "core/environment.h"
#include "core/file_io.h"
#include "core/flatbuffers_wrapper.h"
#include "core/recording_reporter.h"
#include "core/test_support.h"
#include "presets/bundle_creation.h"
#include "presets/manifest.h"
#include "qev-presets_generated.h"

#ifdef __linux__
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace convert_testing;
using namespace testing_support;
namespace fs = std::filesystem;

// The tests that store preset files need the openssl command, which runs as a
// child process (POSIX only).
#ifndef _WIN32

TEST_F(BundleExtractionTest, WritesStoredAndDecryptedFilesPerChannel) {
  // The second channel is named "R" without an extension and the first "L.bin"; both must come out
  // as stem plus .rqspkr and stem plus .json.
  const TestPreset preset = stereo_preset();
  write_bundle(source / "Arc.qevspk", preset);
  // Resolves to the same folder as the fixture's default output, but spelled with "..", so the
  // expected lines below would differ if they were cut from the full path.
  output = source / ".." / "out";  // progress lines are relative to the folder itself

  // The tuple reads: source folder valid, bundles found, bundles undone.
  EXPECT_EQ(counts(extract()), std::make_tuple(true, 1u, 0u));

  const std::string folder = "speaker-presets/Halden Sonic - Arc/";
  EXPECT_EQ(snapshot_tree(dir.path() / "out"), (std::map<std::string, std::string>{
                                                   {folder + "L.rqspkr", preset.files[0]},
                                                   {folder + "L.json", kLeft},
                                                   {folder + "R.rqspkr", preset.files[1]},
                                                   {folder + "R.json", kRight},
                                               }));
  // The list is compared in order: for a channel the stored file comes first and its decrypted
  // JSON second, and channels follow the bundle's order.
  EXPECT_EQ(reporter.lines(), (std::vector<std::string>{"Processing: \"Arc.qevspk\"", "  -> " + folder + "L.rqspkr",
                                                        "  -> " + folder + "L.json", "  -> " + folder + "R.rqspkr",
                                                        "  -> " + folder + "R.json"}));
}

// The names in the lines come from the bundle: they are printed escaped,
// so that a format character (U+202E, U+200B, U+FEFF) cannot make a line
// read as another name. The files get the names as they are.
TEST_F(BundleExtractionTest, NamesInTheLinesAreEscaped) {
  TestPreset preset;
  // A hex escape in a C++ literal runs on as long as hex digits follow. It ends here because 'k'
  // is not one; a name starting with a to f would need the literal split in two.
  preset.family = "Arc \xE2\x80\xAEkcab";
  preset.file_names = {"L\xE2\x80\x8B.bin", "\xEF\xBB\xBFR.bin"};
  preset.files = {encrypt(kLeft), encrypt(kRight)};
  write_bundle(source / "Arc\xE2\x80\xAE.qevspk", preset);

  EXPECT_EQ(counts(extract()), std::make_tuple(true, 1u, 0u));

  const std::string folder = "speaker-presets/Halden Sonic - Arc \xE2\x80\xAEkcab/";
  EXPECT_EQ(snapshot_tree(output), (std::map<std::string, std::string>{
                                       {folder + "L\xE2\x80\x8B.rqspkr", preset.files[0]},
                                       {folder + "L\xE2\x80\x8B.json", kLeft},
                                       {folder + "\xEF\xBB\xBFR.rqspkr", preset.files[1]},
                                       {folder + "\xEF\xBB\xBFR.json", kRight},
                                   }));
  const std::string line_start = "  -> speaker-presets/Halden Sonic - Arc \\u202ekcab/";
  EXPECT_EQ(reporter.lines(), (std::vector<std::string>{
                                  "Processing: \"Arc\\u202e.qevspk\"", line_start + "L\\u200b.rqspkr",
                                  line_start + "L\\u200b.json", line_start + "\\ufeffR.rqspkr",
                                  line_start + "\\ufeffR.json"}));
}

// Covers the edges of turning a name into a stem. "A.b.bin" loses only its last extension, and
// ".hidden" keeps its whole name because a leading dot does not start an extension. The third file
// has no name, so it becomes ".rqspkr"; that is again a name without an extension, which is why
// its JSON is ".rqspkr.json" and not ".json".
TEST_F(BundleExtractionTest, ChannelsBeyondFileNamesGetTheEmptyName) {
  TestPreset preset;
  preset.file_names = {"A.b.bin", ".hidden"};
  // Three files against two names, so the last one is beyond the end of `file_names`.
  preset.files = {encrypt(R"({"a": 1})"), encrypt(R"({"hidden": 2})"), encrypt(R"({"third": 3})")};
  write_bundle(source / "three.qevspk", preset);

  ASSERT_TRUE(extract().ok());

  const std::string folder = "speaker-presets/Halden Sonic - Arc/";
  EXPECT_EQ(snapshot_tree(output), (std::map<std::string, std::string>{
                                       {folder + "A.b.rqspkr", preset.files[0]},
                                       {folder + "A.b.json", R"({"a": 1})"},
                                       {folder + ".hidden.rqspkr", preset.files[1]},
                                       {folder + ".hidden.json", R"({"hidden": 2})"},
                                       {folder + ".rqspkr", preset.files[2]},
                                       {folder + ".rqspkr.json", R"({"third": 3})"},
                                   }));
}

TEST_F(BundleExtractionTest, BlankPresetsAndTideLineGetTheirDeviceFolders) {
  TestPreset blank;
  // The blank flag alone decides the folder: the preset goes to "Factory Folder" instead of a
  // brand and family folder.
  blank.blank = true;
  blank.file_names = {"F.bin"};
  blank.files = {encrypt(R"({"factory": true})")};
  TestPreset tide_line;
  // Spelled with a space here, while the expected folder is "TideLine" without one.
  tide_line.family = "Tide Line";
  tide_line.file_names = {"T.bin"};
  tide_line.files = {encrypt(R"({"tide": true})")};
  write_bundle(source / "blank.qevspk", blank);
  write_bundle(source / "tide.qevspk", tide_line);

  ASSERT_TRUE(extract().ok());

  const auto files = snapshot_tree(output);
  EXPECT_EQ(files.at("speaker-presets/Factory Folder/F.json"), R"({"factory": true})");
  EXPECT_EQ(files.at("speaker-presets/Halden Sonic - TideLine/T.json"), R"({"tide": true})");
  // Two bundles with one channel each, and two files per channel; a larger number would mean that
  // something was written elsewhere.
  EXPECT_EQ(files.size(), 4u);
}

TEST_F(BundleExtractionTest, UnusableBundlesAreSkippedAfterTheirProcessingLine) {
  write_bundle(source / "good-1.qevspk", stereo_preset());
  TestPreset other = stereo_preset();
  // A different brand gives this bundle its own device folder. With the same brand both good
  // bundles would write the same four files and the total at the end would be 4, not 8.
  other.brand = "Other";
  write_bundle(source / "good-2.qevspk", other);
  write_file(source / "empty.qevspk", "");
  // A FlatBuffer starts with the offset of its root table. Here that offset reads 0x7f7f7f7f, far
  // outside the 64 bytes, so the data cannot pass as a bundle.
  write_file(source / "garbage.qevspk", std::string(64, '\x7f'));
  // Names a file but carries none: the metadata is there and the file list is empty.
  TestPreset no_files;
  no_files.file_names = {"L.bin"};
  write_bundle(source / "no-files.qevspk", no_files);
  {
    // The opposite case, packed directly with the generated classes: one file entry and no
    // metadata. It is a well-formed buffer, so it gets the second reason and not "not a valid
    // preset bundle".
    tolvek::qev::SpeakerPresetBundleT bundle;
    bundle.files.push_back(std::make_unique<tolvek::qev::SpeakerPresetFileT>());
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(tolvek::qev::SpeakerPresetBundle::Pack(builder, &bundle));
    write_file(source / "no-metadata.qevspk",
               std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize()));
  }

  // Six bundles found, of which the empty, the garbage, the file-less and the metadata-less one
  // are undone. Skipped bundles do not make the result a failure.
  EXPECT_EQ(counts(extract()), std::make_tuple(true, 6u, 4u));

  const std::pair<const char*, const char*> skipped[] = {
      {"empty.qevspk", "it is not a valid preset bundle."},
      {"garbage.qevspk", "it is not a valid preset bundle."},
      {"no-files.qevspk", "it has no metadata or no preset files."},
      {"no-metadata.qevspk", "it has no metadata or no preset files."},
  };
  // Grouping by "Processing: " line ties each reason to its own bundle; a reason reported before
  // that line, or under another bundle, would fail the comparison.
  const auto lines = lines_per_bundle(reporter);
  EXPECT_EQ(lines.size(), 6u);
  for (const auto& [bad, reason] : skipped) {
    EXPECT_EQ(lines.at("Processing: \"" + std::string(bad) + "\""),
              std::vector<std::string>{"! Skipping \"" + std::string(bad) + "\": " + reason});
  }
  EXPECT_EQ(lines.at("Processing: \"good-1.qevspk\"").size(), 4u);
  EXPECT_EQ(lines.at("Processing: \"good-2.qevspk\"").size(), 4u);
  // Two good bundles, two channels each, two files per channel.
  EXPECT_EQ(snapshot_tree(output).size(), 8u);
}

TEST_F(BundleExtractionTest, BundleTooLargeForABufferIsSkippedUnread) {
  write_bundle(source / "good.qevspk", stereo_preset());
  write_file(source / "huge.qevspk", "");
  // One byte over the limit: 2147483647 + 1 = 2147483648, the size that the log line below must
  // show.
  fs::resize_file(source / "huge.qevspk", kMaxBinaryFileSize + 1);  // sparse: no data blocks
  // Has to exist before the extraction, because the reason for this skip is expected in the log
  // and not in the reporter.
  LogCapture log("FBW");

  ASSERT_TRUE(extract().ok());

  const auto lines = lines_per_bundle(reporter);
  // The empty list means that the "Processing: " line was reported with nothing after it. at()
  // would throw if that line itself were missing.
  EXPECT_EQ(lines.at("Processing: \"huge.qevspk\""), std::vector<std::string>{});
  EXPECT_EQ(lines.at("Processing: \"good.qevspk\"").size(), 4u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"error FlatBuffersWrapper::load_binary_file - ERROR: file too large "
                                                  "(2147483648 bytes, at most 2147483647): " +
                                                  (source / "huge.qevspk").string()});
}

#ifdef __linux__

namespace {

// Runs the extraction in a child process whose address space may grow by
// `headroom` bytes beyond what it holds when it starts. Returns the lines
// it reported ("! " before problem lines), and "threw" last when the
// extraction threw.
std::vector<std::string> lines_of_extraction_with_memory_limit(const fs::path& source, const fs::path& output,
                                                               std::size_t headroom) {
  // After the fork the child has its own copy of all memory, so its reporter is invisible to the
  // parent. The lines come back through a file in this folder, which the parent owns.
  TempDir io;
  const fs::path lines_file = io.path() / "lines";
  // The child must leave through _exit and never return from here: otherwise it would go on
  // running the test program as a second copy, and its destructors would act on the folders that
  // the parent still uses.
  const pid_t child = ::fork();
  if (child == 0) {
    // Large blocks straight from the system and the heap's free top given
    // back, so that what the parent freed is no room the child may reuse.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    ::malloc_trim(0);
    // The first number in statm is the total size of the address space in pages. With 4096-byte
    // pages, 10000 pages are 40960000 bytes, and `headroom` is added to that.
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages * ::sysconf(_SC_PAGESIZE) + headroom);
    ::setrlimit(RLIMIT_AS, &limit);
    RecordingReporter reporter;
    bool threw = false;
    // Whatever escapes the extraction, std::bad_alloc included, becomes a "threw" line. Uncaught,
    // it would end the child and lose the lines reported so far.
    try {
      static_cast<void>(extract_bundles(source, output, test_settings(), reporter));
    } catch (...) {
      threw = true;
    }
    std::ofstream file(lines_file);
    for (const std::string& line : reporter.lines()) {
      file << line << "\n";
    }
    file << (threw ? "threw\n" : "");
    // Closed explicitly because _exit runs no destructors and would drop buffered text. Closing
    // first also lets the exit status tell whether the lines were really written.
    file.close();
    ::_exit(file ? 0 : 1);
  }
  int status = 0;
  // The order of the checks matters: waitpid with -1 would wait for any child, so a failed fork is
  // caught first, and the exit status has a meaning only once WIFEXITED holds.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the child process failed";
    return {};
  }
  std::vector<std::string> lines;
  std::ifstream file(lines_file);
  for (std::string line; std::getline(file, line);) {
    lines.push_back(line);
  }
  return lines;
}

}  // namespace

// The plaintext is exactly 24 MiB: 4 characters are taken off the filler for the opening and
// closing bracket and quote. The prefixes a-, b- and c- fix the order, so the small bundle comes
// after the one that runs out of memory and shows that the run recovers.
TEST_F(BundleExtractionTest, BundleBeyondTheMemoryLimitIsSkippedAndLargeFilesAreHeldTwiceAtMost) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << "AddressSanitizer reserves its own address space: a limit on it says nothing here";
  }
  // 32 MiB of stored text, 24 MiB decrypted: with the bundle held once and
  // the file once more (56 MiB and some), it fits in 70 MiB; a third copy
  // (80 MiB) would not.
  const std::string big_plaintext = "[\"" + std::string((24u << 20) - 4, 'x') + "\"]";
  TestPreset large;
  large.family = "Big";
  large.file_names = {"Big.bin"};
  large.files = {encrypt(big_plaintext)};
  write_bundle(source / "a-large.qevspk", large);
  write_file(source / "b-huge.qevspk", "");
  // 1 GiB is below the file size limit of 2147483647 bytes, so this bundle is not refused for its
  // size; it fails when memory for it is requested.
  fs::resize_file(source / "b-huge.qevspk", 1u << 30);  // sparse: no data blocks
  write_bundle(source / "c-small.qevspk", stereo_preset());

  const std::vector<std::string> lines = lines_of_extraction_with_memory_limit(source, output, 70u << 20);

  // No "threw" at the end: running out of memory is handled per bundle and does not leave
  // extract_bundles.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Processing: \"a-large.qevspk\"",
                       "  -> speaker-presets/Halden Sonic - Big/Big.rqspkr",
                       "  -> speaker-presets/Halden Sonic - Big/Big.json",
                       "Processing: \"b-huge.qevspk\"",
                       "! Skipping \"b-huge.qevspk\": there is not enough memory to convert it.",
                       "Processing: \"c-small.qevspk\"",
                       "  -> speaker-presets/Halden Sonic - Arc/L.rqspkr",
                       "  -> speaker-presets/Halden Sonic - Arc/L.json",
                       "  -> speaker-presets/Halden Sonic - Arc/R.rqspkr",
                       "  -> speaker-presets/Halden Sonic - Arc/R.json",
                   }));
  // Compared inside EXPECT_TRUE so that a mismatch does not print two texts of 24 MiB.
  EXPECT_TRUE(read_file(output / "speaker-presets" / "Halden Sonic - Big" / "Big.json") == big_plaintext);
  EXPECT_EQ(read_file(output / "speaker-presets" / "Halden Sonic - Arc" / "R.json"), kRight);
}

#endif  // __linux__

// Four near misses, none of which counts as a bundle: an upper-case extension, a bundle in a
// subfolder, a name where .qevspk is not the last extension, and a folder with a matching name.
TEST_F(BundleExtractionTest, FolderWithoutBundlesSaysSoAndSucceeds) {
  write_bundle(source / "upper.QEVSPK", stereo_preset());
  write_bundle(source / "sub" / "nested.qevspk", stereo_preset());
  write_bundle(source / "copy.qevspk.bak", stereo_preset());
  fs::create_directories(source / "folder.qevspk");

  ASSERT_TRUE(extract().ok());

  EXPECT_EQ(reporter.lines(), std::vector<std::string>{"No .qevspk files found in: " + quoted(source.string())});
  // The target folder is created even when there is nothing to put into it.
  EXPECT_TRUE(fs::is_directory(output / "speaker-presets"));
  EXPECT_TRUE(fs::is_empty(output / "speaker-presets"));
}

#endif  // _WIN32

// Needs no encrypted preset, so unlike its neighbours it is also built on Windows.
TEST_F(BundleExtractionTest, UnusableSourceFolderIsReportedAndNothingIsCreated) {
  write_file(dir.path() / "a-file", "not a folder");
  for (const fs::path& bad : {dir.path() / "missing", dir.path() / "a-file"}) {
    // A fresh recorder for each path, so that lines from the first cannot hide in the check of the
    // second.
    RecordingReporter recorded;
    const auto extracted = extract_bundles(bad, output, settings, recorded);
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error().folder, bad);
    EXPECT_EQ(invalid_source_folder_text(extracted.error()), "Invalid source directory: " + quoted(bad.string()));
    EXPECT_EQ(recorded.lines(), std::vector<std::string>{});
    // SetUp creates only the source folder, so an existing output folder could only come from the
    // extraction.
    EXPECT_FALSE(fs::exists(output));
  }
}

#ifndef _WIN32

// The last bundle processed wins, not the highest version: "newer" sorts before "older", so the
// smaller number must end up in the file.
TEST_F(BundleExtractionTest, TimestampFileHoldsTheLastBundlesVersion) {
  TestPreset older = stereo_preset();
  older.version_timestamp = 1600000000;
  TestPreset newer = stereo_preset();
  newer.version_timestamp = 1700000001;
  write_bundle(source / "older.qevspk", older);
  write_bundle(source / "newer.qevspk", newer);
  settings.write_timestamp = true;

  ASSERT_TRUE(extract().ok());

  // Bundles go in name order: "older.qevspk" is the last one.
  EXPECT_EQ(read_file(output / "timestamp.txt"), "1600000000");
}

TEST_F(BundleExtractionTest, UnwritableTimestampFileIsReportedAndTheRunGoesOn) {
  write_bundle(source / "Arc.qevspk", stereo_preset());
  // A folder takes the place of the timestamp file, and the entry inside keeps it from being
  // removed or replaced as an empty folder could be.
  fs::create_directories(output / "timestamp.txt" / "in the way");
  settings.write_timestamp = true;

  // The bundle counts as undone although all four of its preset files are written, as the last
  // check shows; the failed timestamp alone is enough.
  EXPECT_EQ(counts(extract()), std::make_tuple(true, 1u, 1u));

  EXPECT_EQ(
      reporter.problem_lines(),
      std::vector<std::string>{"Failed to write " + quoted((output / "timestamp.txt").string()) + ": Is a directory"});
  EXPECT_EQ(snapshot_tree(output / "speaker-presets").size(), 4u);
}

TEST_F(BundleExtractionTest, TimestampRequestedForBundleWithoutVersionEndsTheRunKeepingTheFormerFile) {
  TestPreset preset = stereo_preset();
  preset.version_timestamp.reset();
  write_bundle(source / "unversioned.qevspk", preset);
  // A file left from an earlier run, which must survive with its content unchanged.
  write_file(output / "timestamp.txt", "1600000000");
  settings.write_timestamp = true;

  try {
    static_cast<void>(extract());
    // Reached only when nothing was thrown. An exception of another type is not caught here and
    // fails the test as well.
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(),
                 "Bundle \"unversioned.qevspk\" has no version_timestamp in its metadata, so timestamp.txt cannot be "
                 "written.");
  }
  // The former file is all there is, so the missing version is noticed before any preset file of
  // the bundle is written.
  EXPECT_EQ(snapshot_tree(output), (std::map<std::string, std::string>{{"timestamp.txt", "1600000000"}}));
}

TEST_F(BundleExtractionTest, DecryptionErrorEndsTheRunKeepingEarlierChannelsAndTheTimestamp) {
  TestPreset good = stereo_preset();
  // Keeps the two bundles in separate folders. Both in "Halden Sonic - Arc" would share L.rqspkr
  // and L.json, leaving 5 files in total instead of 7.
  good.family = "Reef";
  good.version_timestamp = 1700000001;
  TestPreset broken;
  broken.file_names = {"L.bin", "R.bin"};
  // The first channel decrypts and the second cannot, so the failure comes when part of the bundle
  // is already on disk.
  broken.files = {encrypt(kLeft), "plain text, not stored form"};
  broken.version_timestamp = 1700000002;
  write_bundle(source / "a-good.qevspk", good);
  write_bundle(source / "broken.qevspk", broken);
  settings.write_timestamp = true;

  try {
    static_cast<void>(extract());
    FAIL() << "no error";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Failed to decrypt data.");
  }
  const auto files = snapshot_tree(output);
  // Four files of the good bundle, the two of the broken bundle's first channel, and
  // timestamp.txt. The stored form of "R.bin" is not written either.
  EXPECT_EQ(files.size(), 7u);
  EXPECT_EQ(files.at("speaker-presets/Halden Sonic - Arc/L.json"), kLeft);
  EXPECT_EQ(files.at("timestamp.txt"), "1700000001") << "the version of the last bundle whose files were written";
  // The exception text is general; the reported line is what names the bundle, the preset file and
  // the setting to check.
  EXPECT_EQ(lines_per_bundle(reporter).at("Processing: \"broken.qevspk\""),
            (std::vector<std::string>{"  -> speaker-presets/Halden Sonic - Arc/L.rqspkr",
                                      "  -> speaker-presets/Halden Sonic - Arc/L.json",
                                      "! Bundle \"broken.qevspk\": its preset file \"R.bin\" does not decrypt with "
                                      "the pass phrase setting QEV_PRESET_PASSPHRASE."}));
}

TEST_F(BundleExtractionTest, FileSystemErrorOfOneBundleSkipsItAndTheRunGoesOn) {
  TestPreset too_long = stereo_preset();
  // With the 15 characters of "Halden Sonic - " the folder name has 315, while common file systems
  // allow 255 bytes.
  too_long.family = std::string(300, 'x');  // the device folder name is longer than a file name may be
  write_bundle(source / "long.qevspk", too_long);
  write_bundle(source / "good.qevspk", stereo_preset());

  // One bundle undone and the run still successful, in contrast to a decryption error, which ends
  // the run.
  EXPECT_EQ(counts(extract()), std::make_tuple(true, 2u, 1u));

  EXPECT_EQ(
      lines_per_bundle(reporter).at("Processing: \"long.qevspk\""),
      std::vector<std::string>{"! Skipping \"long.qevspk\": File name too long: " +
                               quoted((output / "speaker-presets" / ("Halden Sonic - " + too_long.family)).string())});
  EXPECT_EQ(snapshot_tree(output / "speaker-presets" / "Halden Sonic - Arc").size(), 4u);
}

// Checks the create and extract sides against each other: presets are stored, bundled by
// create_preset_bundle and extracted again, and the result must match the original stored bytes
// and plaintexts.
TEST(BundleRoundTripTest, BundlesFromTheCreateModeConvertBackToTheirPresetFiles) {
  // One preset as the create mode takes it, with the folder that the extraction should choose for
  // it. `files` must list the same names as the metadata's `file_names`.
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
  // Declared after `dir`, so it is destroyed first, while the temporary folder still exists.
  ScopedCwd cwd(dir.path());
  const fs::path bank = dir.path() / "bank";
  fs::create_directories(bank);
  ContextFolders folders;
  folders.config_folder = dir.path().string();
  folders.preset_folder = bank.string();
  FlatBuffersWrapper context(folders, false);
  ManifestWriter manifest(context);

  std::map<std::string, std::string> expected;
  int number = 0;
  for (const Preset& preset : presets) {
    // Numbered folders 1, 2 and 3, because each preset needs its own metadata.json.
    const fs::path folder = dir.path() / "presets" / std::to_string(++number);
    for (const auto& [name, plaintext] : preset.files) {
      // Encrypted once and used both as input and as expectation, so the byte comparison does not
      // depend on encrypt giving the same text twice.
      const std::string stored = encrypt(plaintext);
      write_file(folder / name, stored);
      const std::string stem = fs::path(name).stem().string();
      expected["speaker-presets/" + preset.device_folder + "/" + stem + ".rqspkr"] = stored;
      expected["speaker-presets/" + preset.device_folder + "/" + stem + ".json"] = plaintext;
    }
    write_file(folder / "metadata.json", preset.metadata);
    // Stops the test at the first bundle that is not created; otherwise the extraction would fail
    // for a reason that lies here.
    ASSERT_TRUE(create_preset_bundle(context, manifest, folder / "metadata.json", bank.string()));
  }

  const fs::path output = dir.path() / "device";
  RecordingReporter reporter;
  // The create mode wrote its bundles into `bank`, which now serves as the source folder: three
  // found, none undone.
  EXPECT_EQ(counts(extract_bundles(bank, output, test_settings(), reporter)), std::make_tuple(true, 3u, 0u));

  // The whole tree is compared: four channels with two files each, so a missing, misplaced or
  // extra file fails as well.
  EXPECT_EQ(snapshot_tree(output), expected);
  EXPECT_EQ(reporter.problem_lines(), std::vector<std::string>{});
}

#endif  // _WIN32
