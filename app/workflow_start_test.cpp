/*
 * Checks how the configuration folder is derived from a file path, first on the function alone and
 * then through a whole create run with a bare file name.
 */
#include "app/workflow_start.h"

#include <gtest/gtest.h>

#include "core/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

TEST(ConfigFolderTest, ABareFileNameMeansTheWorkingFolder) {
  // "a/b/" ends in a separator, so its file name is empty and its parent is "a/b".
  const std::pair<const char*, const char*> cases[] = {
      {"cfg/config.json", "cfg"}, {"config.json", "."}, {"/config.json", "/"}, {"a/b/", "a/b"}, {"", "."}};
  for (const auto& [file, folder] : cases) {
    EXPECT_EQ(config_folder_of(file), fs::path(folder)) << file;
  }
}

// "-c config.json" run in the folder that holds it reads that file, and no
// configuration is written to the default configuration folder.
TEST(ConfigFolderTest, CreateWithABareConfigFileNameReadsTheFileInTheWorkingFolder) {
  TempDir dir;
  const fs::path work = dir.path() / "a" / "b";
  const fs::path default_folder = dir.path() / "QEV_CORE_DEV" / "config";
  fs::create_directories(default_folder);
  // The preset below uses this file's brand, family and model, so create accepts it only with a
  // configuration that lists them.
  write_file(work / "config.json",
             R"({ "speaker_brands": ["Only Here"], "speaker_families": ["Lagoon"], "speaker_models": ["Lagoon 9"] })");
  write_file(work / "meta" / "lagoon.json",
             R"({ "preset_name": "Lagoon 9 Main", "speaker_brand": "Only Here", "speaker_family": "Lagoon",
                  "speaker_model": "Lagoon 9", "file_names": ["main.rqspkr"] })");
  write_file(work / "meta" / "main.rqspkr", encrypt_with_openssl("{}"));  // create decrypts it
  fs::create_directories(work / "out");

  const ToolRun run = run_tool({"create", "-c", "config.json", "-o", "out", "-i", "meta"}, in_folder(work));
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(fs::exists(work / "out" / "preset-bank" / "Lagoon 9 Main.qevspk")) << run.out;
  // The test made this folder empty, so a file in it could only come from the run.
  EXPECT_FALSE(fs::exists(default_folder / "config.json"));
}
