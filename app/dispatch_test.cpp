/*
 * Runs the tool with run_tool() and compares its exit code, standard output and standard error,
 * mostly as exact texts. Together the tests follow the ways through dispatch(): an unknown word, a
 * request for version or help, no choice, a chosen mode and an error that escapes a mode. They
 * also pin down when the pause prompt appears and that it does not block on input that is no
 * terminal. Each test works in its own temporary folder, which some of them inspect afterwards for
 * stray files.
 */
#include <gtest/gtest.h>

#include "core/test_support.h"

using namespace testing_support;

namespace {

// Written out in full instead of calling usage_text(), so that a change of wording there fails
// here. The two texts have to be edited together.
const std::string kUsage =
    "Usage: QEV_PRESET_BUNDLE_WIZARD.exe <mode> [options]\n"
    "Modes:\n"
    "  create      : Create preset bundles from .json metadata and speaker files.\n"
    "    Options:\n"
    "      --config <path> / -c <path> : Path to config.json file.\n"
    "      --output <path> / -o <path> : Path to output directory.\n"
    "      --input <path>  / -i <path> : Path to input file or folder.\n"
    "  convert     : Convert .qevspk bundles from a local folder.\n"
    "    Options:\n"
    "      --input <path>  / -i <path> : Path to folder containing .qevspk bundles.\n"
    "      --output <path> / -o <path> : Path to output directory.\n"
    "      --config <path> / -c <path> : Path to config.json file.\n"
    "  download    : Download presets from remote and convert them.\n"
    "    Options:\n"
    "      --output <path> / -o <path> : Path to output directory.\n"
    "      --config <path> / -c <path> : Path to config.json file.\n"
    "  verify      : Check a preset bank before it is published.\n"
    "    Options:\n"
    "      --config <path> / -c <path> : Path to config.json file.\n"
    "      --input <path>  / -i <path> : Path to the preset bank folder.\n"
    "      --key <path>                : Public key (.pem) to check the bank index's signature with.\n"
    "  remove      : Remove presets and their bundles from a preset bank.\n"
    "    Options:\n"
    "      --config <path> / -c <path> : Path to config.json file.\n"
    "      --output <path> / -o <path> : Path to the preset bank folder.\n"
    "      --input <path>  / -i <path> : The same, when --output is not given.\n"
    "      [--] \"<preset name>\" ...    : Names of the presets to remove (after --, any name).\n"
    "  sign        : Check a preset bank and sign its index with the keeper's key.\n"
    "    Options:\n"
    "      --config <path> / -c <path> : Path to config.json file.\n"
    "      --input <path>  / -i <path> : Path to the preset bank folder.\n"
    "      --key <path>                : The keeper's Ed25519 private key (.pem).\n"
    "      --valid-days <N>            : The index expires after N days (1 to 3650).\n"
    "  list        : List the presets of a bank folder, or of the configured server.\n"
    "    Options:\n"
    "      --config <path> / -c <path> : Path to config.json file.\n"
    "      --input <path>  / -i <path> : Path to the preset bank folder (else the configured server's bank).\n"
    "\nIf options are not provided, file dialogs will be shown.\n";
// wait_for_enter() prints this even when it then reads nothing. The last line break comes from its
// std::endl.
const std::string kPause = "\nPress Enter to exit.\n";

}  // namespace

// dispatch() compares the word exactly, so other letter case, a trailing blank, an empty word or
// "help" without dashes all end in the usage text. That text goes to standard output, and standard
// error stays empty.
TEST(DispatchTest, AnythingButAModeWordShowsTheUsageAndExitsWithOne) {
  TempDir dir;
  for (const char* word :
       {"CREATE", "Convert", "foo", "", "create ", "--create", "downloads", "--VERSION", "-v", "--help ", "-H", "help"}) {
    // The quotes make the empty word and the trailing blanks visible in a failure message.
    SCOPED_TRACE(std::string("argument '") + word + "'");
    const ToolRun run = run_tool({word}, in_folder(dir.path()));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, kUsage + kPause);
    EXPECT_EQ(run.err, "");
  }
  EXPECT_TRUE(snapshot_tree(dir.path()).empty()) << "nothing is written";
}

// Asked for, the version and the help are answers, not errors: exit 0 and
// no pause, also with input held open.
TEST(DispatchTest, VersionAndHelpAnswerWithZeroAndNoPause) {
  TempDir dir;
  // The leading std::string lets the pieces be joined with +. QEV_VERSION must have the same value
  // here as in the build of the tool.
  const std::string version = std::string("QEV_PRESET_BUNDLE_WIZARD ") + QEV_VERSION + "\n";
  std::string help;
  for (const char* word : {"--version", "-V", "--help", "-h"}) {
    SCOPED_TRACE(word);
    ToolOptions options = in_folder(dir.path());
    // With the input held open, a tool that read from it would not come to an end of input, so a
    // pause added by mistake would show.
    options.stdin_held_open = true;
    // The extra "create" shows that only the first argument decides: no mode runs after the
    // answer.
    const ToolRun run = run_tool({word, "create"}, options);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.find("Press Enter"), std::string::npos);
    // Index 1 finds "-V" and index 2 finds "--version". For "-h" index 2 is the string's closing
    // zero, so the access stays inside the literal.
    if (word[1] == 'V' || word[2] == 'v') {
      EXPECT_EQ(run.out, version);
    } else {
      EXPECT_NE(run.out, kUsage) << "--help is not the usage text of an unknown word";
      EXPECT_EQ(run.out.find("file dialogs will be shown"), std::string::npos) << "not on Linux";
      // The help is empty on the first pass, so "--help" only stores its text; "-h" is then
      // compared with it.
      EXPECT_TRUE(help.empty() || run.out == help) << "--help and -h say the same";
      help = run.out;
    }
  }
  EXPECT_TRUE(snapshot_tree(dir.path()).empty()) << "nothing is written";
}

// Nobody can press Enter on a pipe: the prompt is printed and the tool ends
// although the pipe stays open.
TEST(DispatchTest, ThePauseDoesNotWaitOnInputThatIsNoTerminal) {
  TempDir dir;
  ToolOptions options = in_folder(dir.path());
  options.stdin_held_open = true;
  const ToolRun run = run_tool({"unknown"}, options);
  // Reaching an exit code at all means that the prompt did not wait. The value is dispatch()'s 1
  // for an unknown word.
  EXPECT_EQ(run.exit_code, 1) << "the tool waited on its input";
  EXPECT_EQ(run.out, kUsage + kPause);
}

// The chooser's answer matches no entry of kModes, so dispatch() returns 0 before any mode runs,
// with neither the usage text nor the pause.
TEST(DispatchTest, NoArgumentAndNoChoiceEndsQuietlyWithZero) {
  TempDir dir;
  // The three cases are no input text at all, an empty line, and a number that belongs to no mode.
  for (const std::optional<std::string>& answer :
       {std::optional<std::string>(), std::optional<std::string>("\n"), std::optional<std::string>("7\n")}) {
    const ToolRun run = run_tool({}, in_folder(dir.path(), answer));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
}

TEST(DispatchTest, AnEscapingErrorIsReportedOnceWithThePause) {
  TempDir dir;
  // The output folder's parent "missing" does not exist. Creating the folder therefore fails, and
  // the exception leaves the mode and reaches the catch block in dispatch().
  const ToolRun run = run_tool({"create", "-c", (dir.path() / "config.json").string(), "-o",
                                (dir.path() / "missing" / "out").string(), "-i", dir.path().string()},
                               in_folder(dir.path()));
  EXPECT_EQ(run.exit_code, 1);
  // Searching backwards from position 0 can only match there, so this tests that the text starts
  // with the prefix.
  EXPECT_EQ(run.err.rfind("An error occurred: ", 0), 0u) << run.err;
  EXPECT_NE(run.err.find("create_directory"), std::string::npos) << run.err;
  // Starting at 1 skips the report at the front; another match would mean that the error was
  // caught and printed twice.
  EXPECT_EQ(run.err.find("An error occurred: ", 1), std::string::npos) << "reported once";
  EXPECT_EQ(run.out, "\nPress Enter to exit.\n");
}

// After the choice dispatch() calls itself with the mode's word as argv[1], so from there on the
// run is the same as one started with "convert".
TEST(DispatchTest, TheChosenModeRunsAsIfItsWordWasGiven) {
  TempDir dir;
  // "2" chooses convert, which then asks for its configuration file; end of
  // input cancels that prompt.
  const ToolRun run = run_tool({}, in_folder(dir.path(), "2\n"));
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "Select config.json file\n");
  EXPECT_EQ(run.err, "No path selected for 'Select config.json file'. Exiting.\n");

  // The one line of input answers the first prompt, and the second meets the end of input. The
  // mode returns 1 itself and throws nothing, so the catch block with its pause is not involved.
  const ToolRun cancelled = run_tool({"create"}, in_folder(dir.path(), "some/config.json\n"));
  EXPECT_EQ(cancelled.exit_code, 1);
  EXPECT_EQ(cancelled.err, "No path selected for 'Select Preset Bank Output Folder'. Exiting.\n");
  EXPECT_EQ(cancelled.out.find("Press Enter"), std::string::npos) << "no pause after a cancel";
}
