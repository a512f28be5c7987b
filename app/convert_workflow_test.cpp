/*
 * Runs the tool's convert mode on small bundle folders and checks the exit code, both output
 * streams and the files below the output folder. The fixture gives each test a temporary
 * directory; a test writes encrypted bundles into it, adjusts `tool` (environment, standard input,
 * limits) and starts the run. Folders and `tool` keep their state between runs of one test, so a
 * later run sees what an earlier one left. The expected exit codes are 0 for a complete run, 1 for
 * one that stopped early and 2 for one that reached its end but left bundles undone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "convert/convert_test_support.h"
#include "core/environment.h"
#include "core/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassPhrase = "Workflow Phrase";
constexpr const char* kPlaintext = R"({"channel": 0, "gain": -1.5})";

// The salt is random, so two calls give different bytes for the same text. A test that compares
// stored bytes has to keep the result of one call.
std::string encrypt(const std::string& plaintext) { return encrypt_with_openssl(plaintext, kPassPhrase); }

// A one-channel bundle of the brand "Halden Sonic" and the family "Arc".
void write_bundle(const fs::path& path, const std::string& stored, std::optional<std::uint64_t> version) {
  convert_testing::TestPreset preset;
  // With nullopt the bundle carries no version_timestamp, which a run with --timestamp treats as
  // an error.
  preset.version_timestamp = version;
  preset.file_names = {"Main.bin"};
  preset.files = {stored};
  convert_testing::write_bundle(path, preset);
}

class ConvertWorkflowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(config_folder);
    fs::create_directories(bundles);
    // Relative answers such as "bundles" and the tool's logs folder resolve against this
    // directory, so nothing lands outside the temporary one.
    tool.cwd = dir.path();
    tool.env[kPassPhraseVariable] = std::string(kPassPhrase);
  }

  // Passes all three paths, so the run asks for none of them; `extra` goes after them. Changes to
  // `tool` must be made before the call.
  ToolRun convert(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{
        "convert", "-c", (config_folder / "config.json").string(), "-i", bundles.string(), "-o", output.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_tool(args, tool);
  }

  static constexpr const char* kPassPhraseVariable = "QEV_PRESET_PASSPHRASE";
  // Declared ahead of the paths below, whose initialisers call dir.path(): members are initialised
  // in declaration order.
  TempDir dir;
  fs::path config_folder = dir.path() / "config";
  fs::path bundles = dir.path() / "bundles";
  // SetUp does not make this folder, so a successful conversion also shows that the tool creates
  // it.
  fs::path output = dir.path() / "out";
  // The folder name is the brand and family joined by " - ", not the bundle's file name. Two
  // bundles with the same brand and family therefore write into one folder.
  fs::path device_folder = output / "speaker-presets" / "Halden Sonic - Arc";
  ToolOptions tool;
};

const std::string kPausePrompt = "\nPress Enter to exit.\n";

bool ends_with(const std::string& text, const std::string& tail) {
  // The size test must come first: the sizes are unsigned, so for a tail longer than the text the
  // subtraction would wrap and `compare` would throw std::out_of_range.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST_F(ConvertWorkflowTest, ConvertsTheBundleFolderAndEndsWithDone) {
  const std::string stored = encrypt(kPlaintext);
  write_bundle(bundles / "Arc.qevspk", stored, 1700000000);

  const ToolRun run = convert();

  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Searched for as one block, so the order of the lines and the absence of anything between them
  // are checked, while other output before them is allowed.
  EXPECT_NE(run.out.find("Processing: \"Arc.qevspk\"\n"
                         "  -> speaker-presets/Halden Sonic - Arc/Main.rqspkr\n"
                         "  -> speaker-presets/Halden Sonic - Arc/Main.json\n"
                         "\nDone.\n"),
            std::string::npos)
      << run.out;
  // The .rqspkr file is the bundle's encrypted file byte for byte; the .json file beside it is the
  // decrypted text.
  EXPECT_EQ(read_file(device_folder / "Main.rqspkr"), stored);
  EXPECT_EQ(read_file(device_folder / "Main.json"), kPlaintext);
  EXPECT_FALSE(fs::exists(output / "timestamp.txt"));
  EXPECT_EQ(run.err, "");
}

TEST_F(ConvertWorkflowTest, TimestampOptionReachesExtraction) {
  write_bundle(bundles / "Arc.qevspk", encrypt(kPlaintext), 1700000000);

  const ToolRun run = convert({"--timestamp"});

  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The file holds the bundle's version as plain decimal digits, with no line break after them.
  EXPECT_EQ(read_file(output / "timestamp.txt"), "1700000000");
}

TEST_F(ConvertWorkflowTest, EmptyBundleFolderStillEndsWithDone) {
  const ToolRun run = convert();

  EXPECT_EQ(run.exit_code, 0) << run.err;
  // An empty folder is no failure: the notice goes to standard output and the exit code stays 0.
  EXPECT_NE(run.out.find("No .qevspk files found in: " + quoted(bundles.string()) + "\n\nDone.\n"), std::string::npos)
      << run.out;
}

TEST_F(ConvertWorkflowTest, MissingBundleFolderIsReportedWithPause) {
  // `remove` deletes empty folders only, which suffices because no bundle has been written yet.
  fs::remove(bundles);

  const ToolRun run = convert();

  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Invalid source directory: " + quoted(bundles.string()) + "\n");
  EXPECT_NE(run.out.find(kPausePrompt), std::string::npos);
  EXPECT_EQ(run.out.find("Done."), std::string::npos);
}

TEST_F(ConvertWorkflowTest, ChooserAndPickersAskForTheThreePathsInOrder) {
  write_bundle(bundles / "Arc.qevspk", encrypt(kPlaintext), 1700000000);
  // "2" picks convert in the chooser; then one answer per picker.
  tool.stdin_text =
      "2\n" + (config_folder / "settings.json").string() + "\n" + bundles.string() + "\n" + output.string() + "\n";

  const ToolRun run = run_tool({}, tool);

  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto config_prompt = run.out.find("Select config.json file\n");
  const auto bundle_prompt = run.out.find("Select folder containing .qevspk bundles\n");
  const auto output_prompt = run.out.find("Select output folder\n");
  // Only the last prompt needs a check of its own. npos is the largest value, so if either of the
  // other prompts were missing, one of the two comparisons below would fail.
  ASSERT_NE(output_prompt, std::string::npos) << run.out;
  EXPECT_LT(config_prompt, bundle_prompt);
  EXPECT_LT(bundle_prompt, output_prompt);
  EXPECT_EQ(read_file(device_folder / "Main.json"), kPlaintext);
  // Only the folder of the chosen file counts: config.json is made there.
  EXPECT_TRUE(fs::exists(config_folder / "config.json"));
  EXPECT_FALSE(fs::exists(config_folder / "settings.json"));
}

TEST_F(ConvertWorkflowTest, CancelledPromptStopsWithoutPause) {
  struct Case {
    std::string answers;
    const char* title;
  };
  // Each row answers one prompt more than the row before, and the input then ends. The title is
  // that of the first prompt left without an answer.
  const Case cases[] = {
      {"", "Select config.json file"},
      {"config.json\n", "Select folder containing .qevspk bundles"},
      {"config.json\nbundles\n", "Select output folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    tool.stdin_text = c.answers;
    const ToolRun run = run_tool({"convert"}, tool);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, std::string("No path selected for '") + c.title + "'. Exiting.\n");
    // A cancelled choice ends the run at once, unlike a missing bundle folder, which waits for
    // Enter.
    EXPECT_EQ(run.out.find("Press Enter"), std::string::npos);
  }
}

TEST_F(ConvertWorkflowTest, ErrorsDuringExtractionEndTheRunThroughTheErrorReport) {
  const std::string undecryptable =
      "Bundle \"Arc.qevspk\": its preset file \"Main.bin\" does not decrypt with the pass phrase setting "
      "QEV_PRESET_PASSPHRASE.\n";
  // A fixed salt: with a random one the wrong phrase passes the padding
  // check about once in 256 runs.
  const std::string stored = encrypt_with_openssl_salt(kPlaintext, kPassPhrase, "0123456789abcdef");
  struct Case {
    const char* name;
    std::string stored;
    std::optional<std::string> pass_phrase;  // nullopt: the right one
    std::optional<std::uint64_t> version;
    std::vector<std::string> extra;
    std::string err;  // before the pause prompt
    bool queue;       // OpenSSL's error queue is printed and logged
  };
  // The first two rows expect the same message but differ in `queue`: when the padding happens to
  // check out, OpenSSL itself reports no error, so there is no queue to print. The third row fails
  // earlier, with another message. The last decrypts properly and fails only over the timestamp.
  const Case cases[] = {
      {"wrong pass phrase", stored, std::string("Not The Phrase"), 1700000000, {},
       undecryptable + "An error occurred: Failed to finalize decryption.\n", true},
      {"wrong pass phrase, padding that checks out",
       encrypt_with_openssl_passing_padding(kPlaintext, kPassPhrase, "Not The Phrase"), std::string("Not The Phrase"),
       1700000000, {}, undecryptable + "An error occurred: Failed to finalize decryption.\n", false},
      {"file that is not encrypted", kPlaintext, std::nullopt, 1700000000, {},
       undecryptable + "An error occurred: Failed to decrypt data.\n", false},
      {"bundle without version",
       stored,
       std::nullopt,
       std::nullopt,
       {"--timestamp"},
       "An error occurred: Bundle \"Arc.qevspk\" has no version_timestamp in its metadata, so timestamp.txt cannot be "
       "written.\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log of the row before must go: the first row logs ":bad decrypt:", and the second would
    // find it there although it expects none.
    fs::remove_all(dir.path() / "logs");
    write_bundle(bundles / "Arc.qevspk", c.stored, c.version);
    // Set in every row, because `tool` outlives the row: without this the third would still run
    // with the wrong phrase of the second.
    tool.env[kPassPhraseVariable] = c.pass_phrase.value_or(kPassPhrase);

    const ToolRun run = convert(c.extra);

    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_NE(run.out.find(kPausePrompt), std::string::npos);
    // OpenSSL's error queue stands on standard output, one line per entry,
    // and in the log.
    EXPECT_EQ(run.out.find(":bad decrypt:") != std::string::npos, c.queue) << run.out;
    std::string logs;
    for (const auto& [name, content] : snapshot_tree(dir.path() / "logs")) {
      logs += content;
    }
    EXPECT_EQ(logs.find(":bad decrypt:") != std::string::npos, c.queue) << logs;
    // `is_empty` throws for a path that does not exist, so this also requires that speaker-presets
    // itself was made before the failure.
    EXPECT_TRUE(fs::is_empty(output / "speaker-presets")) << "no folder for a bundle that failed before its first file";
    // Both phrases are looked for in each row, so neither the configured one nor the right one may
    // show up in a message.
    for (const std::string& phrase : {std::string(kPassPhrase), std::string("Not The Phrase")}) {
      EXPECT_EQ(run.out.find(phrase), std::string::npos) << run.out;
      EXPECT_EQ(run.err.find(phrase), std::string::npos);
    }
  }
}

TEST_F(ConvertWorkflowTest, BundlesLeftUndoneEndTheRunWithASummaryAndExitCode2) {
  write_bundle(bundles / "Arc.qevspk", encrypt(kPlaintext), 1700000000);
  write_file(bundles / "broken.qevspk", "not a bundle");

  const ToolRun run = convert();

  // One bad bundle does not stop the others, hence 2 and not the 1 of a run that broke off.
  EXPECT_EQ(run.exit_code, 2);
  // Bundles go in name order.
  EXPECT_TRUE(ends_with(run.out,
                        "Processing: \"Arc.qevspk\"\n"
                        "  -> speaker-presets/Halden Sonic - Arc/Main.rqspkr\n"
                        "  -> speaker-presets/Halden Sonic - Arc/Main.json\n"
                        "Processing: \"broken.qevspk\"\n\nDone.\n"))
      << run.out;
  EXPECT_EQ(run.err,
            "Skipping \"broken.qevspk\": it is not a valid preset bundle.\n"
            "1 of 2 bundles were not converted; see the messages above\n");
  EXPECT_EQ(read_file(device_folder / "Main.json"), kPlaintext);
}

// Progress lines may be written in blocks, but never after a problem line
// that followed them: in one file (2>&1) the lines read in the order they
// were reported.
TEST_F(ConvertWorkflowTest, ProgressAndProblemLinesKeepTheirOrderInOneStream) {
  // Both bundles have the same brand, family and file name, so the second replaces both files of
  // the first. The replaced bundle counts as not converted, which gives "1 of 2" and exit code 2.
  write_bundle(bundles / "Arc 1.qevspk", encrypt(kPlaintext), 1700000000);
  write_bundle(bundles / "Arc 2.qevspk", encrypt(kPlaintext), 1700000001);
  tool.err_to_out = true;

  const ToolRun run = convert();

  EXPECT_EQ(run.exit_code, 2);
  // The replacement messages give the full path, while the "->" lines are relative to the output
  // folder.
  const std::string device = path_text(device_folder);
  EXPECT_TRUE(ends_with(run.out,
            "Processing: \"Arc 1.qevspk\"\n"
            "  -> speaker-presets/Halden Sonic - Arc/Main.rqspkr\n"
            "  -> speaker-presets/Halden Sonic - Arc/Main.json\n"
            "Processing: \"Arc 2.qevspk\"\n"
            "Replacing \"" + device + "/Main.rqspkr\" from \"Arc 1.qevspk\" by the one from \"Arc 2.qevspk\": both "
            "bundles hold a file of that name; the later one is kept.\n"
            "  -> speaker-presets/Halden Sonic - Arc/Main.rqspkr\n"
            "Replacing \"" + device + "/Main.json\" from \"Arc 1.qevspk\" by the one from \"Arc 2.qevspk\": both "
            "bundles hold a file of that name; the later one is kept.\n"
            "  -> speaker-presets/Halden Sonic - Arc/Main.json\n"
            "\nDone.\n"
            "1 of 2 bundles were not converted; see the messages above\n"))
      << run.out;
}

TEST_F(ConvertWorkflowTest, WritesFailingOnAFullDiskLeaveTheFormerFilesWhole) {
  const std::string former_stored = encrypt(kPlaintext);
  write_bundle(bundles / "Arc.qevspk", former_stored, 1700000000);
  // This run has no size limit yet, so it leaves the complete files that the second run must not
  // damage.
  ASSERT_EQ(convert().exit_code, 0);
  // The next version does not fit below the file size limit; the console
  // output does.
  const std::string plaintext = R"({"channel": 0, "fir": ")" + std::string(4000, '7') + R"("})";
  write_bundle(bundles / "Arc.qevspk", encrypt(plaintext), 1700000001);
  // The new text has 4025 characters and its encrypted form is no shorter, so both converted files
  // exceed 2000 bytes.
  tool.file_size_limit = 2000;

  const ToolRun run = convert();

  EXPECT_EQ(run.exit_code, 2);
  EXPECT_TRUE(ends_with(run.out, "\nDone.\n")) << run.out;
  EXPECT_EQ(run.err, "Failed to write converted file " + quoted((device_folder / "Main.rqspkr").string()) +
                         ": File too large\n"
                         "Failed to write converted file " +
                         quoted((device_folder / "Main.json").string()) +
                         ": File too large\n"
                         "1 of 1 bundles were not converted; see the messages above\n");
  // Comparing the whole folder also shows that no partly written or temporary file stayed behind.
  EXPECT_EQ(snapshot_tree(device_folder),
            (std::map<std::string, std::string>{{"Main.rqspkr", former_stored}, {"Main.json", kPlaintext}}));
}

TEST_F(ConvertWorkflowTest, ClosedStandardOutputDoesNotStopTheRun) {
  const std::string stored = encrypt(kPlaintext);
  for (const char* family : {"Arc", "Reef", "TideLine"}) {
    convert_testing::TestPreset preset;
    preset.family = family;
    preset.file_names = {"Main.bin"};
    preset.files = {stored};
    convert_testing::write_bundle(bundles / (std::string(family) + ".qevspk"), preset);
  }
  tool.out_to_closed_pipe = true;  // as in `convert ... | head -1` once head has gone

  const ToolRun run = convert();

  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Three bundles of one file each give a stored and a decrypted file, 3 x 2 = 6; folders are not
  // counted.
  EXPECT_EQ(snapshot_tree(output / "speaker-presets").size(), 6u);
}

// Names up to the longest a file system takes: each converted file is
// written through a temporary file of a short name of its own.
TEST_F(ConvertWorkflowTest, ConvertsFileNamesUpToTheLongest) {
  // With ".rqspkr" the name has 247 + 7 = 254 characters, one below the usual limit of 255. A
  // temporary name made by adding a suffix to it would be too long.
  const std::string stem(247, 'f');
  convert_testing::TestPreset preset;
  preset.file_names = {stem + ".bin"};
  preset.files = {encrypt(kPlaintext)};
  convert_testing::write_bundle(bundles / (std::string(240, 'p') + ".qevspk"), preset);

  const ToolRun run = convert();

  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(snapshot_tree(device_folder), (std::map<std::string, std::string>{{stem + ".rqspkr", preset.files[0]},
                                                                              {stem + ".json", kPlaintext}}));
}
