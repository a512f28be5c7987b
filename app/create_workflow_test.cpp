#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/workflows.h"
#include "core/bank_names.h"
#include "core/run_files.h"
#include "core/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr const char* kConfig =
    R"({ "speaker_brands": ["Halden Sonic"], "speaker_families": ["Reef"], "speaker_models": ["Reef 12"],)"
    R"( "known_devices": ["KEEL4 Rack"], "loggers": [] })";

// Metadata of one channel, whose preset file is named after the preset.
std::string metadata(const std::string& preset_name) {
  return R"({ "preset_name": ")" + preset_name +
         R"(", "speaker_brand": "Halden Sonic", "speaker_family": "Reef", "speaker_model": "Reef 12",)"
         R"( "file_names": [")" + preset_name + R"(.rqspkr"] })";
}

// A preset file in its stored form, made once: create decrypts every one.
const std::string& stored_preset() {
  static const std::string stored = encrypt_with_openssl(R"({"channel": 0})");
  return stored;
}

// Standard output without the log lines, which carry a time stamp.
std::vector<std::string> console_lines(const std::string& out) {
  static const std::regex kLogLine(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[.*)");
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!std::regex_match(line, kLogLine)) lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> processed_files(const std::string& out) {
  std::vector<std::string> files;
  for (const auto& line : console_lines(out)) {
    if (line.rfind("Processing file: ", 0) == 0) files.push_back(line.substr(17));
  }
  return files;
}

std::string done_line(const fs::path& bank) { return "Done! Presets and manifest are in: \"" + bank.string() + "\""; }

// The error stream of a run that left `undone` of `total` metadata files.
std::string summary_line(int undone, int total) {
  return std::to_string(undone) + " of " + std::to_string(total) +
         " metadata files were not bundled; see the messages above\n";
}

}  // namespace

class CreateWorkflowTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path config = dir.path() / "config" / "settings.json";  // only its folder counts
  fs::path input = dir.path() / "input";
  fs::path bank = dir.path() / "preset-bank";  // used as it is when given as the output folder

  CreateWorkflowTest() {
    write_file(dir.path() / "config" / "config.json", kConfig);
    fs::create_directories(dir.path() / "work");
    fs::create_directories(bank);
  }

  // A metadata file with its one preset file.
  fs::path add_metadata(const fs::path& relative, const std::string& preset_name) {
    const fs::path path = input / relative;
    write_file(path, metadata(preset_name));
    write_file(path.parent_path() / (preset_name + ".rqspkr"), stored_preset());
    return path;
  }

  ToolRun create(const std::vector<std::string>& options, std::optional<std::string> stdin_text = std::nullopt) {
    std::vector<std::string> args{"create", "-c", config.string()};
    args.insert(args.end(), options.begin(), options.end());
    return run_tool(args, in_folder(dir.path() / "work", std::move(stdin_text)));
  }
};

TEST_F(CreateWorkflowTest, PresetBankFolderAlwaysEndsInPresetBank) {
  struct Row {
    const char* output;  // relative to the scratch folder; created beforehand
    const char* bank;
  };
  const Row rows[] = {
      {"out", "out/preset-bank"},
      {"preset-bank", "preset-bank"},
      {"Preset-Bank", "Preset-Bank/preset-bank"},
      {"slash/", "slash/preset-bank"},
  };
  const fs::path metadata_path = add_metadata("reef.json", "Reef 12 Main");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.output);
    const std::string output = (dir.path() / row.output).string();
    fs::create_directories(output);
    const fs::path expected_bank = dir.path() / row.bank;
    // In this process, with the variables unset and restored afterwards.
    ScopedCwd cwd(dir.path() / "work");
    ScopedEnv config_folder("CONFIG_FOLDER_PATH", std::nullopt);
    ScopedEnv preset_folder("PRESET_FOLDER_PATH", std::nullopt);
    const std::string input_text = metadata_path.string();
    const char* argv[] = {"create", "-c", config.c_str(), "-o", output.c_str(), "-i", input_text.c_str()};
    testing::internal::CaptureStdout();
    const int code = run_create(7, argv);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(code, 0);
    EXPECT_EQ(console_lines(out),
              (std::vector<std::string>{"Processing file: " + input_text, done_line(expected_bank)}));
    EXPECT_TRUE(fs::exists(expected_bank / "Reef 12 Main.qevspk"));
    EXPECT_TRUE(fs::exists(expected_bank / kManifestFileName));
    EXPECT_FALSE(fs::exists(expected_bank / "preset-bank"));
    // The folders reach the context as values: the environment is left as it was.
    EXPECT_EQ(std::getenv("PRESET_FOLDER_PATH"), nullptr);
    EXPECT_EQ(std::getenv("CONFIG_FOLDER_PATH"), nullptr);
  }
}

TEST_F(CreateWorkflowTest, OutputFolderWithoutParentIsAFileSystemError) {
  add_metadata("reef.json", "Reef 12 Main");
  const ToolRun run = create({"-o", (dir.path() / "missing").string(), "-i", input.string()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err.rfind("An error occurred: ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("create_directory"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "\nPress Enter to exit.\n");
}

TEST_F(CreateWorkflowTest, WalkTakesJsonFilesOfEveryDepthInNameOrderDepthFirst) {
  // Made out of name order: the walk must not follow the order in which
  // the file system lists them.
  add_metadata("sub/deeper/d.json", "D");
  add_metadata("other/e.json", "E");
  add_metadata("sub/b.json", "B");
  add_metadata("sub/deeper/c.json", "C");
  add_metadata("a.json", "A");
  write_file(input / "upper.JSON", metadata("Upper"));
  write_file(input / "mixed.Json", metadata("Mixed"));
  write_file(input / "notes.txt", "not metadata");
  fs::create_directories(input / "folder.json");  // taken by its name, rejected by the engine

  const ToolRun run = create({"-o", dir.path().string(), "-i", input.string()});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err, summary_line(1, 6));
  std::vector<std::string> expected;
  for (const char* relative :
       {"a.json", "folder.json", "other/e.json", "sub/b.json", "sub/deeper/c.json", "sub/deeper/d.json"}) {
    expected.push_back((input / relative).string());
  }
  EXPECT_EQ(processed_files(run.out), expected);
  EXPECT_EQ(console_lines(run.out).back(), done_line(bank));
  for (const char* name : {"A", "B", "C", "D", "E"}) {
    EXPECT_TRUE(fs::exists(bank / (std::string(name) + ".qevspk"))) << name;
  }
}

TEST_F(CreateWorkflowTest, ConsoleLinesAndExitCodes) {
  add_metadata("reef.json", "Reef 12 Main");
  write_file(input / "upper.JSON", metadata("Upper"));
  fs::create_directories(dir.path() / "empty");
  // A path with a control character and a format character (U+202E).
  const fs::path odd = dir.path() / "odd\x1b[31m" / "reef\xE2\x80\xAE.json";
  write_file(odd, metadata("Odd"));
  write_file(odd.parent_path() / "Odd.rqspkr", stored_preset());
  const std::string kPause = "";  // the pause prompt's leading blank line
  struct Row {
    const char* name;
    std::vector<std::string> options;
    std::optional<std::string> stdin_text;
    int exit_code;
    std::vector<std::string> lines;
    std::string err = "";
  };
  const Row rows[] = {
      {"upper-case extension",
       {"-i", (input / "upper.JSON").string()},
       std::nullopt,
       1,
       {"No valid .json files found. Exiting.", kPause, "Press Enter to exit."}},
      {"folder without metadata",
       {"-i", (dir.path() / "empty").string()},
       std::nullopt,
       1,
       {"No valid .json files found. Exiting.", kPause, "Press Enter to exit."}},
      {"missing file",
       {"-i", (dir.path() / "ghost.json").string()},
       std::nullopt,
       2,
       {"Processing file: " + (dir.path() / "ghost.json").string(), done_line(bank)},
       summary_line(1, 1)},
      {"file name with control and format characters",
       {"-i", odd.string()},
       std::nullopt,
       0,
       {"Processing file: " + dir.path().string() + "/odd\\x1b[31m/reef\\u202e.json", done_line(bank)}},
      {"input picker cancelled",
       {},
       std::nullopt,
       1,
       {"Select a folder containing preset bundle metadata (.json) files.",
        "Select Folder Containing Preset Metadata Files (.json)", "No input files or folders selected. Exiting.",
        kPause, "Press Enter to exit."}},
      {"input folder picked",
       {},
       input.string() + "\n",
       0,
       {"Select a folder containing preset bundle metadata (.json) files.",
        "Select Folder Containing Preset Metadata Files (.json)", "Processing file: " + (input / "reef.json").string(),
        done_line(bank)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> options{"-o", bank.string()};
    options.insert(options.end(), row.options.begin(), row.options.end());
    const ToolRun run = create(options, row.stdin_text);
    EXPECT_EQ(run.exit_code, row.exit_code);
    EXPECT_EQ(console_lines(run.out), row.lines);
    EXPECT_EQ(run.err, row.err);
  }
  EXPECT_TRUE(fs::exists(bank / "Reef 12 Main.qevspk"));  // from the picked folder
}

TEST_F(CreateWorkflowTest, FailedManifestWriteKeepsThePreviousManifest) {
  // A first run fills the bank so that its manifest is larger than the file
  // size limit of the second run, while a small bundle still fits.
  for (int i = 0; i < 40; ++i) {
    add_metadata("first/p" + std::to_string(i) + ".json",
                 "A preset with a rather long name to make the manifest grow " + std::to_string(i));
  }
  ASSERT_EQ(create({"-o", bank.string(), "-i", (input / "first").string()}).exit_code, 0);
  const std::string manifest = read_file(bank / kManifestFileName);
  const std::string json_copy = read_file(bank / (std::string(kManifestFileName) + ".json"));
  ASSERT_GT(manifest.size(), 2048u);

  const fs::path late = add_metadata("second/late.json", "Late");
  ToolOptions limited = in_folder(dir.path() / "work");
  limited.file_size_limit = 1024;
  const ToolRun run = run_tool({"create", "-c", config.string(), "-o", bank.string(), "-i", late.string()}, limited);

  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err, summary_line(1, 1));
  EXPECT_TRUE(fs::exists(bank / "Late.qevspk"));
  EXPECT_EQ(read_file(bank / kManifestFileName), manifest);
  EXPECT_EQ(read_file(bank / (std::string(kManifestFileName) + ".json")), json_copy);
  EXPECT_NE(run.out.find("ManifestWriter::update_manifest - ERROR: failed to write " +
                         (bank / kManifestFileName).string() + ": File too large"),
            std::string::npos)
      << run.out;
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(bank)) {
    EXPECT_FALSE(is_temporary_name(entry.path().filename().string())) << entry.path();
  }
}

// A killed run leaves temporary files behind; the next run removes those of
// ended runs of this machine, and of any run only when they have not changed
// for a long time: the bank may be shared with runs in other containers or
// on other computers, whose process ids mean nothing here.
TEST_F(CreateWorkflowTest, TemporaryFilesOfEndedRunsAreRemovedAndNoneOfOtherMachines) {
  add_metadata("Reef 12 Main.json", "Reef 12 Main");
  const std::string here = run_tag().substr(0, run_tag().find('-'));
  const std::string elsewhere = here == "0123456789ab" ? "ba9876543210" : "0123456789ab";
  const std::string ended = std::to_string(ended_process_id());
  const std::string running = std::to_string(::getpid());  // this test
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(kAbandonedAfterHours + 1);
  struct Entry {
    std::string name;
    bool old;
    bool removed;
  };
  const Entry entries[] = {
      {".qev-tmp-" + here + "-" + ended + "-3", false, true},
      {".qev-tmp-" + elsewhere + "-" + ended + "-4", false, false},
      {".qev-tmp-" + elsewhere + "-" + ended + "-5", true, true},
      {".qev-tmp-" + here + "-" + running + "-1", false, false},
      {"Reef 12 Main.qevspk.tmp-" + ended + "-3", false, false},  // a former version's: by age only
      {"Old.qevspk.tmp-" + ended + "-0", true, true},
      {"Old.qevspk", true, false},
      {"qev-preset-bank-manifest.bin.lock", true, false},
  };
  for (const Entry& entry : entries) {
    write_file(bank / entry.name, "keep me");
    if (entry.old) fs::last_write_time(bank / entry.name, long_ago);
  }
  const fs::path folder = bank / ("run.qev-tmp-" + here + "-" + ended + "-00ff00ff00ff00ff");
  write_file(folder / "inside", "partial");

  const ToolRun run = create({"-o", bank.string(), "-i", input.string()});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  for (const Entry& entry : entries) {
    EXPECT_EQ(fs::exists(bank / entry.name), !entry.removed) << entry.name;
  }
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(bank / "Reef 12 Main.qevspk"));
  EXPECT_TRUE(fs::exists(bank / "qev-preset-bank-manifest.bin"));
}

// A link at the lock's name would have create make a file wherever it
// points: the manifest is not updated and the bundle counts as not done.
TEST_F(CreateWorkflowTest, ALinkAtTheLockNameIsNotFollowed) {
  add_metadata("Reef.json", "Reef");
  const fs::path outside = dir.path() / "nologin";
  fs::create_symlink(outside, bank / "qev-preset-bank-manifest.bin.lock");

  const ToolRun run = create({"-o", bank.string(), "-i", input.string()});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err, summary_line(1, 1));
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
  EXPECT_FALSE(fs::exists(bank / kManifestFileName));
}

// Interrupted while it writes a bundle, a run removes its temporary file
// and ends by the signal, as a shell expects.
TEST_F(CreateWorkflowTest, AnInterruptMidWriteLeavesNoTemporaryFile) {
  write_file(input / "Big.json", R"({ "preset_name": "Big", "speaker_brand": "Halden Sonic", "speaker_family": "Reef",)"
                                 R"( "speaker_model": "Reef 12", "file_names": ["big.rqspkr"] })");
  write_file(input / "big.rqspkr", encrypt_with_openssl("[\"" + std::string(24u << 20, 'A') + "\"]"));
  const auto temporary_in_bank = [&] {
    std::error_code error;
    for (fs::directory_iterator it(bank, error), end; !error && it != end; it.increment(error)) {
      if (is_temporary_name(it->path().filename().string())) return true;
    }
    return false;
  };
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    const int tool = start_tool({"create", "-c", config.string(), "-o", bank.string(), "-i", input.string()},
                                in_folder(dir.path() / "work"));
    int status = 0;
    bool ended = false;
    while (!temporary_in_bank() && !ended) {
      ended = ::waitpid(tool, &status, WNOHANG) == tool;
    }
    ASSERT_FALSE(ended) << "the run ended before its bundle was being written";
    ::kill(tool, signal_number);
    ASSERT_EQ(::waitpid(tool, &status, 0), tool);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    EXPECT_FALSE(temporary_in_bank());
  }
}

// Names up to the longest a file system takes: the temporary file beside
// the bundle has a short name of its own.
TEST_F(CreateWorkflowTest, BundlesPresetsWithNamesUpToTheLongest) {
  const std::string preset_name(240, 'p');
  const std::string file_name = std::string(247, 'f') + ".bin";
  write_file(input / "long.json", R"({ "preset_name": ")" + preset_name +
                                      R"(", "speaker_brand": "Halden Sonic", "speaker_family": "Reef",)"
                                      R"( "speaker_model": "Reef 12", "file_names": [")" +
                                      file_name + R"("] })");
  write_file(input / file_name, stored_preset());

  const ToolRun run = create({"-o", bank.string(), "-i", input.string()});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(fs::exists(bank / (preset_name + ".qevspk")));
}

// The tool's own preset bank folder inside the metadata folder holds the
// manifest's JSON copy, which is no metadata: the walk leaves it out.
TEST_F(CreateWorkflowTest, TheBankInsideTheMetadataFolderIsNotWalked) {
  add_metadata("Reef.json", "Reef");
  for (int round = 0; round < 2; ++round) {
    const ToolRun run = create({"-o", input.string(), "-i", input.string()});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(processed_files(run.out), std::vector<std::string>{(input / "Reef.json").string()});
  }
  EXPECT_TRUE(fs::exists(input / "preset-bank" / "Reef.qevspk"));
}

// Runs that finish with metadata files left undone say so: the closing line
// stays the last of standard output, then one summary line on the error
// stream and exit code 2.
TEST_F(CreateWorkflowTest, UnfinishedRunsEndWithExitCodeTwo) {
  const fs::path bundle_folder = bank / "Two.qevspk";  // no bundle can replace a folder that is not empty
  struct Row {
    const char* name;
    std::vector<fs::path> folders;  // made in place of what lies there, removed afterwards
    std::string metadata_of_two;
    std::string summary;
  };
  const Row rows[] = {
      {"every metadata file rejected", {}, R"({ "preset_name": "Two" })", summary_line(2, 2)},
      {"bundle write fails", {bundle_folder / "inside"}, metadata("Two"), summary_line(1, 2)},
      {"manifest path is a folder", {bank / kManifestFileName / "inside"}, metadata("Two"), summary_line(2, 2)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    add_metadata("one/a.json", "One");
    add_metadata("two/b.json", "Two");
    if (row.metadata_of_two != metadata("Two")) {
      write_file(input / "one" / "a.json", R"({ "preset_name": "One" })");
      write_file(input / "two" / "b.json", row.metadata_of_two);
    }
    for (const fs::path& folder : row.folders) {
      fs::remove_all(folder.parent_path());
      fs::create_directories(folder);
    }
    const ToolRun run = create({"-o", bank.string(), "-i", input.string()});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err, row.summary);
    EXPECT_EQ(console_lines(run.out).back(), done_line(bank));
    for (const fs::path& folder : row.folders) fs::remove_all(folder.parent_path());
  }
}

// A file-system error that belongs to one input (a preset file name too
// long for the file system, whose device names are short, a link that
// loops on itself) skips that input only; links to folders are not entered.
TEST_F(CreateWorkflowTest, OneBadInputIsSkippedAndTheRunGoesOn) {
  for (int i = 0; i < 8; ++i) add_metadata("good" + std::to_string(i) + "/p.json", "Good " + std::to_string(i));
  const fs::path long_name = input / "long" / "long.json";
  write_file(long_name, R"({ "preset_name": "Long", "is_blank_preset": true, "file_names": ["p.)" +
                            std::string(300, 'x') + R"("] })");
  const fs::path looping = input / "loop" / "loop.json";
  write_file(looping, R"({ "preset_name": "Loop", "is_blank_preset": true, "file_names": ["self.rqspkr"] })");
  fs::create_symlink("self.rqspkr", input / "loop" / "self.rqspkr");
  fs::create_symlink("itself.json", input / "itself.json");
  fs::create_directory_symlink(input, input / "up");

  const ToolRun run = create({"-o", bank.string(), "-i", input.string()});
  EXPECT_EQ(run.exit_code, 2) << run.out;
  EXPECT_EQ(run.err, summary_line(3, 11));
  EXPECT_EQ(processed_files(run.out).size(), 11u);
  EXPECT_EQ(console_lines(run.out).back(), done_line(bank));
  for (const fs::path& skipped : {long_name, looping}) {
    EXPECT_NE(run.out.find("Skipping \"" + skipped.string() + "\": "), std::string::npos) << skipped;
  }
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(fs::exists(bank / ("Good " + std::to_string(i) + ".qevspk"))) << i;
  EXPECT_FALSE(fs::exists(bank / "Long.qevspk"));
  EXPECT_FALSE(fs::exists(bank / "Loop.qevspk"));
}

TEST_F(CreateWorkflowTest, PresetFilesThatDoNotDecryptAreRejectedNamingFileMetadataAndSetting) {
  add_metadata("good/good.json", "Good");
  ASSERT_EQ(create({"-o", bank.string(), "-i", input.string()}).exit_code, 0);
  const auto bank_before = snapshot_tree(bank);
  struct Row {
    const char* name;
    std::string stored;
    const char* error;
  };
  const Row rows[] = {
      {"not encrypted", R"({"channel": 0})", "Failed to decrypt data."},
      {"another pass phrase", encrypt_with_openssl_salt(R"({"channel": 0})", "Another Phrase", "0123456789abcdef"),
       "Failed to finalize decryption."},
      {"another pass phrase, padding that checks out",
       encrypt_with_openssl_passing_padding(R"({"channel": 0})", "Another Phrase", QEV_DEFAULT_PASSPHRASE),
       "Failed to finalize decryption."},
      {"no JSON text", encrypt_with_openssl("channel 0\n"), "Failed to finalize decryption."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path folder = dir.path() / "bad";
    fs::remove_all(folder);
    const fs::path metadata_path = folder / "bad.json";
    write_file(metadata_path, metadata("Bad"));
    write_file(folder / "Bad.rqspkr", row.stored);

    const ToolRun run = create({"-o", bank.string(), "-i", folder.string()});

    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err, summary_line(1, 1));
    EXPECT_NE(run.out.find("ERROR in \"" + metadata_path.string() +
                           "\": the preset file \"Bad.rqspkr\" does not decrypt with the pass phrase setting "
                           "QEV_PRESET_PASSPHRASE (" + row.error + "). Skipping."),
              std::string::npos)
        << run.out;
    EXPECT_EQ(snapshot_tree(bank), bank_before) << "no bundle, the manifest unchanged";
  }
}

TEST_F(CreateWorkflowTest, OnePresetNameIsBundledOncePerRun) {
  const fs::path first = add_metadata("a/reef.json", "Reef");
  const fs::path second = add_metadata("b/reef.json", "Reef");

  const ToolRun run = create({"-o", bank.string(), "-i", input.string()});

  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.err, summary_line(1, 2));
  EXPECT_NE(run.out.find("ERROR in \"" + second.string() + "\": its preset_name \"Reef\" was bundled from \"" +
                         first.string() + "\" in this run already. Skipping."),
            std::string::npos)
      << run.out;
  // A later run updates the preset.
  EXPECT_EQ(create({"-o", bank.string(), "-i", second.string()}).exit_code, 0);
}

// Presets that share a device file get one warning for that file, not one
// per pair of them, naming the first few and how many more.
TEST_F(CreateWorkflowTest, ADeviceFileThatManyPresetsShareGetsOneWarning) {
  for (int i = 0; i < 7; ++i) {
    const fs::path folder = input / ("p" + std::to_string(i));
    write_file(folder / "meta.json", R"({ "preset_name": "P)" + std::to_string(i) +
                                         R"(", "speaker_brand": "Halden Sonic", "speaker_family": "Reef",)"
                                         R"( "speaker_model": "Reef 12", "file_names": ["Main.rqspkr"] })");
    write_file(folder / "Main.rqspkr", stored_preset());
  }

  const ToolRun run = create({"-o", bank.string(), "-i", input.string()});

  EXPECT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> warnings;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) {
    if (line.find("WARNING in") != std::string::npos) warnings.push_back(line.substr(line.find("[warning]")));
  }
  EXPECT_EQ(warnings, std::vector<std::string>{
                          "[warning] (FBW) FlatBuffersWrapper::create_preset_bundle - WARNING in \"" +
                          (input / "p6" / "meta.json").string() +
                          "\": the presets \"P6\", \"P0\", \"P1\", \"P2\", \"P3\" and 2 more all have the device file "
                          "\"Halden Sonic - Reef/Main.rqspkr\"."});
  EXPECT_EQ(console_lines(run.out).back(), done_line(bank));
  EXPECT_EQ(processed_files(run.out).size(), 7u);
}

TEST_F(CreateWorkflowTest, NamesThatAreOneFileOnWindowsAreWarnedAboutAndStillBundled) {
  const std::string composed = "Caf\xc3\xa9", decomposed = "Cafe\xcc\x81";
  add_metadata("old/reef.json", "Reef");
  add_metadata("old/cafe.json", composed);
  ASSERT_EQ(create({"-o", bank.string(), "-i", (input / "old").string()}).exit_code, 0);
  add_metadata("new/reef.json", "reef");
  add_metadata("new/cafe.json", decomposed);

  const ToolRun run = create({"-o", bank.string(), "-i", (input / "new").string()});

  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::string tail = " are one name on file systems that ignore letter case or Unicode normalisation (Windows, macOS).";
  for (const auto& [name, other] : {std::pair<std::string, std::string>{"reef", "Reef"}, {decomposed, composed}}) {
    EXPECT_NE(run.out.find("[warning] (FBW) FlatBuffersWrapper::create_preset_bundle - WARNING in \"" +
                           (input / "new" / (name == "reef" ? "reef.json" : "cafe.json")).string() +
                           "\": the preset name \"" + name + "\" and the preset \"" + other + "\"" + tail),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(fs::exists(bank / (name + ".qevspk")));
  }
  EXPECT_NE(run.out.find("the device file \"Halden Sonic - Reef/reef.rqspkr\" of the preset \"reef\" and \"Halden "
                         "Sonic - Reef/Reef.rqspkr\" of the preset \"Reef\"" + tail),
            std::string::npos)
      << run.out;
}
