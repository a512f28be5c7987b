/*
 * Runs the file functions against real files in a temporary folder and compares contents, error
 * codes, log lines and the files left behind. Failure cases also check that the caller's buffer or
 * the old file is unchanged. Tests that need pipes, sparse files or signals are built on POSIX
 * only. The name check runs over a table of names, many of them close to the border between
 * accepted and refused. FileLock is not exercised here.
 */
#include "core/file_io.h"

#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#endif

#include <gtest/gtest.h>

#include "core/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

TEST(FileIoTest, LoadBinaryFileReadsWholeFilesAndReportsMissingOnes) {
  TempDir dir;
  const fs::path path = dir.path() / "data.bin";
  // The length is given because the text starts with a NUL, which would otherwise end it at once.
  // The line ends and 0x1a are bytes that a read in text mode could change or stop at on Windows.
  const std::string bytes("\x00\x01\xff\n\r\x1a tail", 10);
  write_file(path, bytes);
  std::vector<std::uint8_t> read;
  ASSERT_TRUE(load_binary_file(path.string(), read));
  EXPECT_EQ(std::string(read.begin(), read.end()), bytes);

  // An empty file is a success, not a failure, and the bytes of the previous read must be gone
  // from the vector.
  write_file(path, "");
  EXPECT_TRUE(load_binary_file(path.string(), read));
  EXPECT_TRUE(read.empty());

  LogCapture log("FBW");
  // The 7 is a marker: a failed load that cleared or filled the vector would lose it.
  std::vector<std::uint8_t> untouched{7};
  EXPECT_FALSE(load_binary_file((dir.path() / "absent.bin").string(), untouched));
  EXPECT_EQ(untouched, std::vector<std::uint8_t>{7});
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"error FlatBuffersWrapper::load_binary_file - ERROR: file not found: " +
                                     (dir.path() / "absent.bin").string()});
}

// Pipes are POSIX file system objects.
#ifndef _WIN32
TEST(FileIoTest, LoadBinaryFileRefusesFoldersAndFilesTooLargeForABuffer) {
  TempDir dir;
  const fs::path folder = dir.path() / "folder.bin";
  fs::create_directory(folder);
  const fs::path huge = dir.path() / "huge.bin";
  write_file(huge, "");
  // One byte above the limit, 2147483648 against 2147483647, is the smallest size that must be
  // refused. The size check comes before the allocation, so the test needs no 2 GiB of memory.
  fs::resize_file(huge, kMaxBinaryFileSize + 1);  // sparse: no data blocks
  const fs::path pipe = dir.path() / "pipe.bin";  // no writer: opening it must not wait
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

  LogCapture log("FBW");
  std::vector<std::uint8_t> untouched{7};
  // The calls follow the order of the expected log lines below, one line for each refused path.
  EXPECT_FALSE(load_binary_file(folder.string(), untouched));
  EXPECT_FALSE(load_binary_file(huge.string(), untouched));
  EXPECT_FALSE(load_binary_file(pipe.string(), untouched));
  EXPECT_EQ(untouched, std::vector<std::uint8_t>{7});
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "error FlatBuffersWrapper::load_binary_file - ERROR: not a regular file: " + folder.string(),
                "error FlatBuffersWrapper::load_binary_file - ERROR: file too large (2147483648 bytes, at most "
                "2147483647): " +
                    huge.string(),
                "error FlatBuffersWrapper::load_binary_file - ERROR: not a regular file: " + pipe.string()}));
}
#endif  // _WIN32

TEST(FileIoTest, ReplacesTheTargetAndLeavesNoTemporaryFiles) {
  TempDir dir;
  const fs::path target = dir.path() / "bank.bin";
  write_file(target, "old content");
  // The length 9 counts the NUL in the middle; without it the text would end after "new".
  ASSERT_TRUE(write_file_atomically(target, std::string_view("new\0bytes", 9), FileMode::binary));
  EXPECT_EQ(read_file(target), std::string("new\0bytes", 9));
  // A temporary file left beside the target would be a second entry.
  EXPECT_EQ(snapshot_tree(dir.path()).size(), 1u);
}

TEST(FileIoTest, WritesNamesUpToTheLongestTheFileSystemTakes) {
  TempDir dir;
  // 255 bytes is the longest name, so this passes only if the temporary name is not the target's
  // name with something added.
  const fs::path target = dir.path() / std::string(255, 'n');
  const auto written = write_file_atomically(target, "bytes", FileMode::binary);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(read_file(target), "bytes");
}

TEST(FileIoTest, AFailedWriteKeepsTheOldFile) {
  TempDir dir;
  const fs::path target = dir.path() / "bank.bin";
  write_file(target, "old content");
  // A file cannot be renamed over a non-empty folder, and a missing folder takes no file.
  fs::create_directories(dir.path() / "folder" / "inside");
  // Here the temporary file is written and the rename fails, so the error comes from commit() and
  // the destructor has a file to remove.
  const auto over_folder = write_file_atomically(dir.path() / "folder", "new", FileMode::binary);
  ASSERT_FALSE(over_folder);
  EXPECT_TRUE(over_folder.error());
  // Here the temporary file cannot even be made, so the error comes from the constructor and must
  // survive the refused commit().
  const auto in_missing_folder = write_file_atomically(dir.path() / "missing" / "bank.bin", "new", FileMode::binary);
  ASSERT_FALSE(in_missing_folder);
  EXPECT_EQ(in_missing_folder.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(target), "old content");
  // A temporary file left by either failed write would raise the count above one.
  EXPECT_EQ(snapshot_tree(dir.path()).size(), 1u);
}

#ifndef _WIN32
// A signal whose handler does not ask for system calls to be restarted
// (libFuzzer's timer, for one) cuts std::filesystem::copy_file short with
// EINTR; the copy of a rejected config.json or manifest must still be made,
// whole, and nothing be overwritten.
TEST(FileIoTest, ACopyCutShortByASignalIsMadeAgain) {
  TempDir dir;
  const std::string bytes(7343, 'c');
  write_file(dir.path() / "from", bytes);
  struct sigaction ticking {}, before {};
  // The handler does nothing but must exist: an ignored signal would interrupt no call. The zeroed
  // flags leave out SA_RESTART, so interrupted calls return EINTR.
  ticking.sa_handler = [](int) {};
  ASSERT_EQ(sigaction(SIGALRM, &ticking, &before), 0);
  // First tick and interval are both 50 microseconds, short enough to hit some of the 5000 copies
  // in the middle.
  const itimerval every_50_us{{0, 50}, {0, 50}};
  itimerval timer_before{};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every_50_us, &timer_before), 0);
  // Counted in the loop and checked after it, so that the timer and the handler are restored
  // before an expectation reports anything.
  int failed = 0;
  int differing = 0;
  for (int i = 0; i < 5000; ++i) {
    const fs::path copy = dir.path() / ("copy" + std::to_string(i));
    std::error_code error;
    if (!copy_to_new_file(dir.path() / "from", copy, error)) {
      ++failed;
    } else if (read_file(copy) != bytes) {
      ++differing;
    }
  }
  // The timer is put back before the handler: a tick that arrived under the default action of
  // SIGALRM would end the test process.
  setitimer(ITIMER_REAL, &timer_before, nullptr);
  sigaction(SIGALRM, &before, nullptr);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(differing, 0);

  write_file(dir.path() / "taken", "kept");
  std::error_code error;
  // The error is file_exists and not an interruption, so the function must neither retry nor
  // remove the file that was there.
  EXPECT_FALSE(copy_to_new_file(dir.path() / "from", dir.path() / "taken", error));
  EXPECT_EQ(error, std::errc::file_exists);
  EXPECT_EQ(read_file(dir.path() / "taken"), "kept");
}
#endif

TEST(FileIoTest, UnusedSiblingSkipsTakenNames) {
  TempDir dir;
  const fs::path target = dir.path() / "m.bin";
  // The path itself need not exist; only the numbered names beside it are looked at.
  EXPECT_EQ(unused_sibling_path(target), dir.path() / "m.bin.1");
  write_file(dir.path() / "m.bin.1", "");
  write_file(dir.path() / "m.bin.2", "");
  // With .1 and .2 taken the count goes on to .3.
  EXPECT_EQ(unused_sibling_path(target), dir.path() / "m.bin.3");
}

TEST(FileIoTest, PlainFileNamesAreSingleComponentsOnEveryPlatform) {
  // Each name stands with the expected answer. The first accepted ones nearly match a rule:
  // "CONSOLE" only begins like a device, "COM10" and "LPT0" have no digit from 1 to 9 alone, and
  // "nul-LOG.txt" has the stem "nul-LOG".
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
      // UTF-8 only: Windows and macOS have no file name for other bytes.
      {"Caf\xc3\xa9 \xf0\x9f\x94\x8a", true},
      {"Reef \xff", false},
      {"Caf\xc3", false},           // cut inside a character
      {"\xc0\xaf", false},          // "/" in too many bytes
      {"a\xed\xa0\x80", false},     // a UTF-16 surrogate
      {"\xf4\x90\x80\x80", false},  // beyond U+10FFFF
      // The C1 controls U+0080-U+009F as the C0 ones; U+00A0 is a blank.
      {"a\xc2\x9b[31m", false},
      {"a\xc2\x80", false},
      {"a\xc2\x9f", false},
      {"a\xc2\xa0_", true},
  };
  for (const auto& [name, plain] : cases) {
    // The name is printed in quotes so that a failure on an empty name or a trailing blank can be
    // recognised.
    EXPECT_EQ(is_plain_file_name(name), plain) << '"' << name << '"';
  }
}

