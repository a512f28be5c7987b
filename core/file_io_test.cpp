#include "core/file_io.h"

#include <string>

#include <gtest/gtest.h>

#include "core/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

TEST(FileIoTest, ReplacesTheTargetAndLeavesNoTemporaryFiles) {
  TempDir dir;
  const fs::path target = dir.path() / "bank.bin";
  write_file(target, "old content");
  std::error_code error;
  ASSERT_TRUE(write_file_atomically(target, std::string_view("new\0bytes", 9), FileMode::binary, error));
  EXPECT_EQ(read_file(target), std::string("new\0bytes", 9));
  EXPECT_EQ(snapshot_tree(dir.path()).size(), 1u);
}

TEST(FileIoTest, WritesNamesUpToTheLongestTheFileSystemTakes) {
  TempDir dir;
  const fs::path target = dir.path() / std::string(255, 'n');
  std::error_code error;
  ASSERT_TRUE(write_file_atomically(target, "bytes", FileMode::binary, error)) << error.message();
  EXPECT_EQ(read_file(target), "bytes");
}

TEST(FileIoTest, AFailedWriteKeepsTheOldFile) {
  TempDir dir;
  const fs::path target = dir.path() / "bank.bin";
  write_file(target, "old content");
  // A file cannot be renamed over a non-empty folder, and a missing folder takes no file.
  fs::create_directories(dir.path() / "folder" / "inside");
  std::error_code error;
  EXPECT_FALSE(write_file_atomically(dir.path() / "folder", "new", FileMode::binary, error));
  EXPECT_TRUE(error);
  EXPECT_FALSE(write_file_atomically(dir.path() / "missing" / "bank.bin", "new", FileMode::binary, error));
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_EQ(snapshot_tree(dir.path()).size(), 1u);
}

TEST(FileIoTest, UnusedSiblingSkipsTakenNames) {
  TempDir dir;
  const fs::path target = dir.path() / "m.bin";
  EXPECT_EQ(unused_sibling_path(target), dir.path() / "m.bin.1");
  write_file(dir.path() / "m.bin.1", "");
  write_file(dir.path() / "m.bin.2", "");
  EXPECT_EQ(unused_sibling_path(target), dir.path() / "m.bin.3");
}

TEST(FileIoTest, PlainFileNamesAreSingleComponentsOnEveryPlatform) {
  const std::pair<const char*, bool> cases[] = {
      {"Reef 12 (v2)", true},
      {"a.b.c", true},
      {".hidden", true},
      {"Reef 12\xc2\xb9", true},
      {"CONSOLE", true},
      {"COM10", true},
      {"LPT0", true},
      {"nul-LOG.txt", true},
      {"", false},
      {".", false},
      {"..", false},
      {"...", false},
      {"a/b", false},
      {"a\\b", false},
      {"/abs", false},
      {"tab\there", false},
      {"line\n", false},
      {"del\x7f", false},
      {"Reef.", false},
      {"Reef ", false},
      {"a:b", false},
      {"C:", false},
      {"a<b", false},
      {"a>b", false},
      {"a\"b", false},
      {"a|b", false},
      {"a?b", false},
      {"a*b", false},
      {"CON", false},
      {"con", false},
      {"NUL.txt", false},
      {"nul.tar.gz", false},
      {"aux", false},
      {"Prn", false},
      {"COM1", false},
      {"lpt9.json", false},
      {"nul .txt", false},
      {"CONIN$", false},
      {"conout$", false},
      {"COM\xc2\xb9", false},
      {"lpt\xc2\xb3.txt", false},
  };
  for (const auto& [name, plain] : cases) {
    EXPECT_EQ(is_plain_file_name(name), plain) << '"' << name << '"';
  }
}

TEST(FileIoTest, UniqueTempFoldersAreNewAndDistinct) {
  const auto first = make_unique_temp_folder("qev-test");
  const auto second = make_unique_temp_folder("qev-test");
  EXPECT_NE(first, second);
  EXPECT_TRUE(std::filesystem::is_empty(first));
  std::filesystem::remove(first);
  std::filesystem::remove(second);
}
