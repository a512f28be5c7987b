#include <gtest/gtest.h>

#include "core/test_support.h"

using namespace testing_support;

namespace {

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
    "\nIf options are not provided, file dialogs will be shown.\n"
    "\nPress Enter to exit.\n";

}  // namespace

TEST(DispatchTest, AnythingButAModeWordShowsTheUsageAndExitsWithOne) {
  TempDir dir;
  for (const char* word : {"CREATE", "Convert", "foo", "", "create ", "--create", "downloads"}) {
    SCOPED_TRACE(std::string("argument '") + word + "'");
    const ToolRun run = run_tool({word}, in_folder(dir.path()));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, kUsage);
    EXPECT_EQ(run.err, "");
  }
  EXPECT_TRUE(snapshot_tree(dir.path()).empty()) << "nothing is written";
}

TEST(DispatchTest, NoArgumentAndNoChoiceEndsQuietlyWithZero) {
  TempDir dir;
  for (const std::optional<std::string>& answer : {std::optional<std::string>(), std::optional<std::string>("\n"),
                                                   std::optional<std::string>("7\n")}) {
    const ToolRun run = run_tool({}, in_folder(dir.path(), answer));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
}
