#pragma once
// Fixture of tests that construct the core context: the context reads
// config.json from its configuration folder and writes logs/ into the
// working directory, so both point into a scratch folder that goes with the
// test.
// Header only: test_support is linked without GoogleTest.

#include <filesystem>

#include <gtest/gtest.h>

#include "core/environment.h"
#include "core/flatbuffers_wrapper.h"
#include "core/test_support.h"

namespace testing_support {

class ContextFolderTest : public ::testing::Test {
 protected:
  ContextFolderTest() : ContextFolderTest(std::filesystem::path()) {}
  // The configuration folder is `config_subfolder` of the scratch folder
  // (empty: the scratch folder itself); the subfolder is not created.
  explicit ContextFolderTest(const std::filesystem::path& config_subfolder)
      : config_dir(config_subfolder.empty() ? dir.path() : dir.path() / config_subfolder) {
    folders.config_folder = path_text(config_dir);
  }

  TempDir dir;
  ScopedCwd cwd{dir.path()};
  const std::filesystem::path config_dir;
  // The folders to make a context with; the others keep their defaults.
  ContextFolders folders;
};

}  // namespace testing_support
