#pragma once
// Fixture of tests that construct the core context: the context reads
// config.json from CONFIG_FOLDER_PATH and writes logs/ into the working
// directory, so both point into a scratch folder that goes with the test.
// Header only: test_support is linked without GoogleTest.

#include <filesystem>

#include <gtest/gtest.h>

#include "core/test_support.h"

namespace testing_support {

class ContextFolderTest : public ::testing::Test {
 protected:
  ContextFolderTest() : ContextFolderTest(std::filesystem::path()) {}
  // CONFIG_FOLDER_PATH names `config_subfolder` of the scratch folder
  // (empty: the scratch folder itself); the subfolder is not created.
  explicit ContextFolderTest(const std::filesystem::path& config_subfolder)
      : config_dir(config_subfolder.empty() ? dir.path() : dir.path() / config_subfolder) {}

  TempDir dir;
  ScopedCwd cwd{dir.path()};
  const std::filesystem::path config_dir;
  ScopedEnv config_folder{"CONFIG_FOLDER_PATH", config_dir.string()};
};

}  // namespace testing_support
