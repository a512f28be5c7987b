/*
 * Exercises temporary names, the abandonment rules and the interrupt clean-up on real files in a
 * temporary folder. Name recognition is tested first, since the abandonment rule reads the machine
 * and process out of a name. The POSIX tests then forge tags from this machine's own tag and the
 * id of an ended process, and set file times back instead of waiting. The interrupt test needs a
 * separate process, because the signal ends whoever receives it: a helper is started, reports
 * through a pipe that its files exist, is signalled, and is judged by how it ended and what it
 * left.
 */
#include "core/run_files.h"

#include <chrono>
#include <string>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "core/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

TEST(RunFilesTest, TemporaryNamesAreShortAndRecognised) {
  TempDir dir;
  const std::string made = temporary_name();
  EXPECT_NE(made, temporary_name());
  EXPECT_LE(made.size(), kMaxTemporaryNameLength);
  const fs::path folder = make_run_folder(dir.path(), "run");
  EXPECT_TRUE(fs::is_empty(folder));
  // Same process and prefix give the same tag, so only the random digits tell the two folders
  // apart.
  EXPECT_NE(folder, make_run_folder(dir.path(), "run"));

  // The refused names fail at different checks. With 11 machine digits the thirteenth character is
  // '4', not the dash expected there. The 11-digit process id is refused by its length, before it
  // is converted to a number. In "7.qevspk" the suffix is short enough, but holds characters that
  // are not hex digits.
  const std::pair<std::string, bool> cases[] = {
      {made, true},
      {folder.filename().u8string(), true},
      {".qev-tmp-0a1b2c3d4e5f-4242-7", true},
      {"run.qev-tmp-0a1b2c3d4e5f-4242-00ff00ff00ff00ff", true},
      {"Reef.qevspk", false},
      {"Reef.qevspk.tmp-4242-7", false},                       // a former version's
      {".qev-tmp-0a1b2c3d4e5f-4242", false},                    // no counter
      {".qev-tmp-0a1b2c3d4e5f-4242-", false},
      {".qev-tmp-0a1b2c3d4e5-4242-7", false},                   // 11 digits
      {".qev-tmp-0A1B2C3D4E5F-4242-7", false},                  // upper case
      {".qev-tmp-0a1b2c3d4e5f-0-7", false},                     // no process 0
      {".qev-tmp-0a1b2c3d4e5f-42x-7", false},
      {".qev-tmp-0a1b2c3d4e5f-99999999999-7", false},           // above any id
      {".qev-tmp-0a1b2c3d4e5f-4242-00ff00ff00ff00ff0", false},  // 17 digits
      {".qev-tmp-0a1b2c3d4e5f-4242-7.qevspk", false},
  };
  for (const auto& [name, temporary] : cases) {
    EXPECT_EQ(is_temporary_name(name), temporary) << '"' << name << '"';
  }
}

// The ended process is a child started with fork (POSIX only).
#ifndef _WIN32

namespace {

// The machine part of this machine's run tag, and one of another machine.
std::string this_machine() { return run_tag().substr(0, run_tag().find('-')); }
// Two candidates guarantee a difference from this machine, and both are 12 lower-case hex digits,
// so the name still parses and only the machine comparison fails.
std::string other_machine() { return this_machine() == "0123456789ab" ? "ba9876543210" : "0123456789ab"; }

void age(const fs::path& path, int hours) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(hours));
}

}  // namespace

TEST(RunFilesTest, AbandonedAreThoseOfEndedRunsHereOrLongUnchanged) {
  TempDir dir;
  const std::string ended = std::to_string(ended_process_id());
  const std::string own = std::to_string(::getpid());
  struct Case {
    std::string name;
    int hours_unchanged;
    bool abandoned;
  };
  // The age cases stay an hour either side of the limit (23 and 25 hours), so the time the test
  // itself takes cannot tip them. Past the limit even this live process's own tag counts as
  // abandoned.
  const Case cases[] = {
      {".qev-tmp-" + this_machine() + "-" + ended + "-0", 0, true},
      {"run.qev-tmp-" + this_machine() + "-" + ended + "-00ff00ff00ff00ff", 0, true},
      {".qev-tmp-" + this_machine() + "-" + own + "-0", 0, false},  // this run
      {".qev-tmp-" + this_machine() + "-1-0", 0, false},            // init runs as long as the system
      {".qev-tmp-" + other_machine() + "-" + ended + "-0", 0, false},
      {".qev-tmp-" + other_machine() + "-" + ended + "-1", kAbandonedAfterHours - 1, false},
      {".qev-tmp-" + other_machine() + "-" + ended + "-2", kAbandonedAfterHours + 1, true},
      {".qev-tmp-" + this_machine() + "-" + own + "-1", kAbandonedAfterHours + 1, true},
      {"Reef.qevspk.tmp-" + ended + "-0", 0, false},  // a former version's: by age only
      {"Reef.qevspk.tmp-" + ended + "-1", kAbandonedAfterHours + 1, true},
      {"Reef.qevspk", kAbandonedAfterHours + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path() / c.name;
    write_file(path, "partial");
    // After the write, which would set the modification time to now again.
    age(path, c.hours_unchanged);
    EXPECT_EQ(is_abandoned_temporary(path), c.abandoned);
  }
}

TEST(RunFilesTest, RemovesOnlyAbandonedTemporariesAndNeverFollowsLinks) {
  TempDir dir;
  const std::string dead = ".qev-tmp-" + this_machine() + "-" + std::to_string(ended_process_id());
  const fs::path bank = dir.path() / "bank";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(bank / (dead + "-1") / "inside");
  write_file(bank / (dead + "-1") / "inside" / "part", "partial");
  write_file(bank / (dead + "-0"), "partial");
  write_file(outside / "precious", "precious");
  fs::create_directory_symlink(outside, bank / (dead + "-2"));
  const fs::path live = bank / temporary_name();
  write_file(live, "in flight");
  write_file(bank / "Reef.qevspk", "bundle");

  // One for the file, one for the folder whatever it holds, and one for the link.
  EXPECT_EQ(remove_abandoned_temporaries(bank), 3u);
  EXPECT_EQ(snapshot_tree(bank), (std::map<std::string, std::string>{
                                     {live.filename().string(), "in flight"}, {"Reef.qevspk", "bundle"}}));
  EXPECT_EQ(read_file(outside / "precious"), "precious");
  // A folder that cannot be opened counts as nothing to remove and does not throw.
  EXPECT_EQ(remove_abandoned_temporaries(dir.path() / "missing"), 0u);
}

// Starts the interrupt helper with `ignored` (0: none) ignored, as nohup
// does, and waits for it to say it is ready.
static pid_t start_interrupt_helper(const fs::path& registered, const fs::path& kept, int ignored) {
  int ready[2];
  if (::pipe(ready) != 0) {
    return -1;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(ready[1], 1);
    // An ignored signal stays ignored across exec, whereas a handler would be reset, so the helper
    // finds it ignored when it installs its clean-up.
    if (ignored != 0) {
      ::signal(ignored, SIG_IGN);
    }
    ::execl(QEV_INTERRUPT_HELPER_PATH, QEV_INTERRUPT_HELPER_PATH, registered.c_str(), kept.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  char said[6] = {};
  // If the helper cannot start, the last write end closes with it and the read returns 0, so the
  // check below fails instead of the test hanging.
  const ssize_t got = ::read(ready[0], said, 5);
  ::close(ready[0]);
  EXPECT_EQ(std::string(said, got > 0 ? static_cast<std::size_t>(got) : 0), "ready");
  return child;
}

TEST(RunFilesTest, AnInterruptRemovesRegisteredPathsAndEndsBySignal) {
  struct Case {
    int sent_first;    // ignored by the helper when `ignored`
    bool ignored;
    int ends_by;
  };
  for (const Case& c : {Case{SIGINT, false, SIGINT}, Case{SIGTERM, false, SIGTERM}, Case{SIGHUP, false, SIGHUP},
                        Case{SIGHUP, true, SIGTERM}}) {
    SCOPED_TRACE(testing::Message() << c.sent_first << (c.ignored ? " ignored" : ""));
    TempDir dir;
    const fs::path registered = dir.path() / "registered";
    const fs::path kept = dir.path() / "kept";
    const pid_t child = start_interrupt_helper(registered, kept, c.ignored ? c.sent_first : 0);
    // Must stop here on failure: kill() with -1 would signal every process this user may signal.
    ASSERT_GT(child, 0);
    // No race: the helper says "ready" only after it has written this file.
    EXPECT_TRUE(fs::exists(registered / "inside" / "partial"));
    ::kill(child, c.sent_first);
    if (c.ignored) {
      // The helper lives on with its files until a signal it does not ignore.
      int status = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // With WNOHANG, 0 means the child still runs; an ended one would give its id.
      EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);
      EXPECT_TRUE(fs::exists(registered / "inside" / "partial"));
      ::kill(child, c.ends_by);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The helper removes its paths first and then raises the signal again with the default action,
    // so it must show as killed by the signal, not as exited, and the folder is already gone once
    // waitpid returns.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WIFSIGNALED(status) ? WTERMSIG(status) : 0, c.ends_by);
    EXPECT_FALSE(fs::exists(registered));
    // Its registration was dropped before the interrupt, so the clean-up no longer knows the path.
    EXPECT_EQ(read_file(kept), "kept");
  }
}

#endif  // _WIN32
