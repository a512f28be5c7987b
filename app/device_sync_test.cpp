// convert --update / --prune / --dry-run against real bundle folders, run
// as the built tool.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>

#include "convert/convert_test_support.h"
#include "convert/device_record.h"
#include "core/environment.h"
#include "core/file_io.h"
#include "core/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Serves both sides of each test: publish() encrypts the device files with it, and SetUp() hands
// it to the tool through the environment. The two must match for the tool to decrypt what was
// published.
constexpr const char* kPassPhrase = "Sync Phrase";

// Each test publishes bundles into a folder of its own, runs the built tool on it and then looks
// at the output lines, the files and the record. State between runs lives only on disk, so the
// order of publish(), file edits and convert() calls is what a test is about.
class DeviceSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the source folder is made here. The output folder is left to the first run, so a test
    // that needs it earlier must create it.
    fs::create_directories(bundles);
    tool.cwd = dir.path();
    tool.env["QEV_PRESET_PASSPHRASE"] = std::string(kPassPhrase);
  }

  // The bundle `name`.qevspk of the family `name`, one file per channel
  // name, each holding `content` and the channel's name.
  void publish(const std::string& name, const std::vector<std::string>& channels, const std::string& content,
               std::uint64_t version = 1700000000) {
    // Calling this again with the same name puts a new version in the old one's place. Unless a
    // test passes `version`, the time stamp stays 1700000000, so "v1" and "v2" of a preset differ
    // in their bytes but not in their stamp.
    convert_testing::TestPreset preset;
    preset.family = name;
    preset.version_timestamp = version;
    for (const std::string& channel : channels) {
      preset.file_names.push_back(channel + ".bin");
      // For channel "Main" and content "v1" the plain text is {"Main": "v1"}. Tests compare the
      // installed .json with exactly this text, so its spacing matters.
      preset.files.push_back(encrypt_with_openssl("{\"" + channel + "\": \"" + content + "\"}", kPassPhrase));
    }
    convert_testing::write_bundle(bundles / (name + ".qevspk"), preset);
  }

  // Runs the tool and waits for its end. Without `extra` this is a plain run, with neither
  // --update nor --prune.
  ToolRun convert(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"convert", "-c", (dir.path() / "config.json").string(), "-i", bundles.string(),
                                  "-o", output.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_tool(args, tool);
  }

  // publish() sets only the family, while the device folder also carries the maker's name: ("Arc",
  // "Low.json") gives speaker-presets/Halden Sonic - Arc/Low.json below the output folder.
  fs::path device_file(const std::string& family, const std::string& file) const {
    return output / "speaker-presets" / ("Halden Sonic - " + family) / file;
  }

  // Whether every file the record lists is on disk as recorded.
  ::testing::AssertionResult record_agrees_with_disk() const {
    const auto record = read_device_record(output);
    if (!record) {
      return ::testing::AssertionFailure() << unusable_record_text(output, record.error());
    }
    // The check goes one way, from the record to the disk. A file that the record does not list,
    // such as a person's notes.txt, goes unnoticed, and a record without presets passes, so tests
    // that expect entries also count them.
    for (const InstalledPreset& preset : record->presets) {
      for (const RecordedFile& file : preset.files) {
        if (device_file_state(output, preset, file) != FileState::unchanged) {
          return ::testing::AssertionFailure() << path_text(preset.relative_path(file)) << " differs from the record";
        }
      }
    }
    return ::testing::AssertionSuccess();
  }

  // `bundles` and `output` are initialized from dir.path(), so `dir` has to stay declared before
  // them.
  TempDir dir;
  fs::path bundles = dir.path() / "bundles";
  fs::path output = dir.path() / "out";
  ToolOptions tool;
};

// The line break put in front lets the first line match too, and the one behind demands a whole
// line: "0 presets up to date, 4 converted" is not found inside "10 presets up to date, 4
// converted".
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

}  // namespace

// A keeper's week: presets updated, added, withdrawn, a channel renamed, a
// file of the person's own in a device folder.
TEST_F(DeviceSyncTest, AWeekOfUpdatesLeavesExactlyTheSourcesPresets) {
  publish("Arc", {"Low", "High"}, "v1");
  publish("Bay", {"Main"}, "v1");
  publish("Cove", {"Main"}, "v1");
  publish("Dune", {"Main"}, "v1");
  // There is no record yet, so --update finds nothing up to date and --prune has nothing to
  // remove: 0 and 4.
  const ToolRun first = convert({"--update", "--prune"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_TRUE(has_line(first.out, "0 presets up to date, 4 converted")) << first.out;
  // The record knows nothing of this file. It must outlive the pruning of Low.* beside it, and it
  // must not make Arc count as changed.
  write_file(device_file("Arc", "notes.txt"), "my own notes");

  // One run meets every case at once: Arc and Bay have new bytes, Cove is withdrawn, Eddy is new
  // and Dune is untouched.
  publish("Arc", {"Woofer", "High"}, "v2");  // "Low" renamed
  publish("Bay", {"Main"}, "v2");
  fs::remove(bundles / "Cove.qevspk");
  publish("Eddy", {"Main"}, "v1");
  const ToolRun second = convert({"--update", "--prune"});

  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  for (const char* converted : {"Arc", "Bay", "Eddy"}) {
    EXPECT_TRUE(has_line(second.out, "Processing: \"" + std::string(converted) + ".qevspk\"")) << second.out;
  }
  EXPECT_EQ(second.out.find("Dune.qevspk"), std::string::npos) << "unchanged, so not converted";
  // The one is Dune; the three are Arc, Bay and Eddy. Withdrawn Cove is in neither count.
  EXPECT_TRUE(has_line(second.out, "1 preset up to date, 3 converted")) << second.out;
  // Each channel is installed as two files, .rqspkr and .json, and both have to go. Arc's pair are
  // leftovers of a preset that is kept, Cove's belong to one that is gone.
  for (const char* removed : {"Halden Sonic - Arc/Low.rqspkr", "Halden Sonic - Arc/Low.json",
                              "Halden Sonic - Cove/Main.rqspkr", "Halden Sonic - Cove/Main.json"}) {
    EXPECT_TRUE(has_line(second.out, "Removing: speaker-presets/" + std::string(removed))) << second.out;
  }
  EXPECT_FALSE(fs::exists(output / "speaker-presets" / "Halden Sonic - Cove")) << "an emptied device folder goes";
  EXPECT_EQ(read_file(device_file("Arc", "notes.txt")), "my own notes");
  EXPECT_EQ(read_file(device_file("Bay", "Main.json")), "{\"Main\": \"v2\"}");
  // Contents are blanked so that the comparison is about names alone. It is an exact match, so a
  // leftover file fails it just as a missing one does.
  std::map<std::string, std::string> expected_names;
  for (const auto& [name, content] : snapshot_tree(output / "speaker-presets")) {
    expected_names[name] = "";
  }
  EXPECT_EQ(expected_names, (std::map<std::string, std::string>{{"Halden Sonic - Arc/High.json", ""},
                                                                {"Halden Sonic - Arc/High.rqspkr", ""},
                                                                {"Halden Sonic - Arc/Woofer.json", ""},
                                                                {"Halden Sonic - Arc/Woofer.rqspkr", ""},
                                                                {"Halden Sonic - Arc/notes.txt", ""},
                                                                {"Halden Sonic - Bay/Main.json", ""},
                                                                {"Halden Sonic - Bay/Main.rqspkr", ""},
                                                                {"Halden Sonic - Dune/Main.json", ""},
                                                                {"Halden Sonic - Dune/Main.rqspkr", ""},
                                                                {"Halden Sonic - Eddy/Main.json", ""},
                                                                {"Halden Sonic - Eddy/Main.rqspkr", ""}}));
  EXPECT_TRUE(record_agrees_with_disk());

  // With nothing changed since, this run shows that the second one recorded its three new installs
  // and also kept the entry of Dune, which it had skipped: 4 up to date.
  const ToolRun third = convert({"--update", "--prune"});
  ASSERT_EQ(third.exit_code, 0) << third.out << third.err;
  EXPECT_EQ(third.out.find("Processing:"), std::string::npos) << third.out;
  EXPECT_EQ(third.out.find("Removing:"), std::string::npos) << third.out;
  EXPECT_TRUE(has_line(third.out, "4 presets up to date, 0 converted")) << third.out;
}

TEST_F(DeviceSyncTest, AFileEditedByHandIsConvertedAgainAndNeverPruned) {
  publish("Arc", {"Main"}, "v1");
  publish("Bay", {"Main"}, "v1");
  ASSERT_EQ(convert().exit_code, 0) << "a plain run keeps the record too";

  // The bundle is still the recorded one, so only the check of the device files can find Bay out
  // of date. The update then overwrites the edit, as the "v1" below shows.
  write_file(device_file("Bay", "Main.json"), "{\"Main\": \"tuned by hand\"}");
  const ToolRun update = convert({"--update"});
  ASSERT_EQ(update.exit_code, 0) << update.out << update.err;
  EXPECT_TRUE(has_line(update.out, "Processing: \"Bay.qevspk\"")) << update.out;
  EXPECT_EQ(update.out.find("Arc.qevspk"), std::string::npos) << update.out;
  EXPECT_EQ(read_file(device_file("Bay", "Main.json")), "{\"Main\": \"v1\"}");

  // The edit comes before the bundle is withdrawn, so Arc has one unchanged file and one changed
  // file when it is pruned: the first goes, the second stays.
  write_file(device_file("Arc", "Main.json"), "{\"Main\": \"tuned by hand\"}");
  fs::remove(bundles / "Arc.qevspk");
  const ToolRun prune = convert({"--prune"});
  ASSERT_EQ(prune.exit_code, 0) << prune.out << prune.err;
  EXPECT_TRUE(has_line(prune.out, "Removing: speaker-presets/Halden Sonic - Arc/Main.rqspkr")) << prune.out;
  EXPECT_EQ(read_file(device_file("Arc", "Main.json")), "{\"Main\": \"tuned by hand\"}");
  EXPECT_NE(prune.err.find("Keeping \"speaker-presets/Halden Sonic - Arc/Main.json\": it was changed"),
            std::string::npos)
      << prune.err;
  // Main.json of Arc is still on disk with other content, so this holds only if the record no
  // longer lists it as it was installed.
  EXPECT_TRUE(record_agrees_with_disk());
}

TEST_F(DeviceSyncTest, ARunThatLeftABundleUndoneRemovesNothing) {
  publish("Arc", {"Main"}, "v1");
  publish("Bay", {"Main"}, "v1");
  ASSERT_EQ(convert().exit_code, 0);
  // Arc alone would be pruned now. The broken bundle beside it leaves the run with something
  // undone, and that must hold back every removal, since the run's view of the source is
  // incomplete.
  fs::remove(bundles / "Arc.qevspk");
  write_file(bundles / "Broken.qevspk", "not a bundle");

  const ToolRun run = convert({"--update", "--prune"});

  // A bundle left undone gives 2, apart from the 1 for options that cannot be used together.
  EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
  EXPECT_EQ(run.out.find("Removing:"), std::string::npos) << run.out;
  EXPECT_TRUE(fs::exists(device_file("Arc", "Main.json")));
}

TEST_F(DeviceSyncTest, ADryRunChangesNothingAndSaysWhatARunWouldDo) {
  publish("Arc", {"Main"}, "v1");
  publish("Bay", {"Main"}, "v1");
  ASSERT_EQ(convert().exit_code, 0);
  // Bay gives the dry run something to convert and Arc something to remove, so both kinds of
  // "Would" line are due.
  publish("Bay", {"Main"}, "v2");
  fs::remove(bundles / "Arc.qevspk");
  // Taken of the whole output folder, so a rewritten record would show up as a change too, not
  // only a device file.
  const auto before = snapshot_tree(output);

  const ToolRun run = convert({"--update", "--prune", "--dry-run"});

  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(has_line(run.out, "Would convert: \"Bay.qevspk\"")) << run.out;
  EXPECT_TRUE(has_line(run.out, "Would remove: speaker-presets/Halden Sonic - Arc/Main.json")) << run.out;
  EXPECT_EQ(run.out.find("Processing:"), std::string::npos) << run.out;
  EXPECT_EQ(snapshot_tree(output), before);

  const ToolRun alone = convert({"--dry-run"});
  EXPECT_EQ(alone.exit_code, 1) << "a dry run must never become a real one";
  EXPECT_EQ(snapshot_tree(output), before);
}

TEST_F(DeviceSyncTest, AnUnusableRecordIsSaidOnceAndWrittenAnew) {
  publish("Arc", {"Main"}, "v1");
  ASSERT_EQ(convert().exit_code, 0);
  const fs::path record = output / kDeviceRecordFileName;
  // The cases run in order on one output folder, each spoiling what the round before left. The
  // lambdas capture nothing, which is what lets them be stored as plain function pointers.
  const struct {
    const char* label;
    void (*spoil)(const fs::path& record, const fs::path& elsewhere);
  } cases[] = {
      {"corrupt", [](const fs::path& file, const fs::path&) { write_file(file, "{ \"format\": "); }},
      {"a link",
       [](const fs::path& file, const fs::path& elsewhere) {
         // A tool that opened the record's path for writing would follow the link and overwrite
         // its target; the check of `elsewhere` after the run catches that.
         fs::remove(file);
         fs::create_symlink(elsewhere, file);
       }},
      {"a folder",
       [](const fs::path& file, const fs::path&) {
         // The inner folder makes it non-empty, so neither a plain remove nor a rename over it can
         // clear the way for a record.
         fs::remove(file);
         fs::create_directories(file / "inside");
       }},
  };
  for (const auto& c : cases) {
    const fs::path elsewhere = dir.path() / "not the record";
    write_file(elsewhere, "someone else's file");
    c.spoil(record, elsewhere);

    const ToolRun run = convert({"--update", "--prune"});

    EXPECT_NE(run.err.find("The record of installed presets"), std::string::npos) << c.label << run.err;
    EXPECT_TRUE(has_line(run.out, "Processing: \"Arc.qevspk\"")) << c.label << ": a full run";
    EXPECT_EQ(read_file(elsewhere), "someone else's file") << c.label;
    // Here the run leaves the folder where it is and still exits with 0, as the presets themselves
    // were installed. There is no new record to read, so the round ends after the cleanup.
    if (fs::is_directory(record)) {
      EXPECT_EQ(run.exit_code, 0) << c.label;
      fs::remove_all(record);
      continue;
    }
    EXPECT_EQ(run.exit_code, 0) << c.label << run.err;
    EXPECT_TRUE(read_device_record(output)) << c.label << ": written anew";
  }
}

// Two runs into one folder at once, then one killed midway and run again:
// the record stays true of the files on disk.
TEST_F(DeviceSyncTest, RunsAtOnceAndARunKilledMidwayLeaveATrueRecord) {
  for (const char* name : {"Arc", "Bay", "Cove", "Dune", "Eddy", "Fjord"}) {
    publish(name, {"Low", "High"}, "v1");
  }
  std::vector<int> runs;
  for (int i = 0; i < 2; ++i) {
    // start_tool() gives back a process id without waiting, so both runs are under way before the
    // first waitpid().
    runs.push_back(start_tool({"convert", "-c", (dir.path() / "config.json").string(), "-i", bundles.string(),
                               "-o", output.string(), "--update", "--prune"},
                              tool));
  }
  for (int pid : runs) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is asked first; a run
    // ended by a signal fails here too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_TRUE(record_agrees_with_disk());
  // One entry for each bundle: neither run may drop or double what the other recorded.
  EXPECT_EQ(read_device_record(output)->presets.size(), 6u);

  for (const char* name : {"Arc", "Bay", "Cove", "Dune", "Eddy", "Fjord"}) {
    publish(name, {"Low", "High"}, "v2 with a longer text");
  }
  // A copy, so the limit binds this one run and later convert() calls, which use `tool`, are free
  // of it. {"High": "v2 with a longer text"} has 33 bytes, so the decrypted texts alone do not
  // reach 200.
  ToolOptions killed = tool;
  killed.file_size_limit = 200;  // ends the process at the first larger write
  killed.killed_at_file_size_limit = true;
  const ToolRun cut = run_tool({"convert", "-c", (dir.path() / "config.json").string(), "-i", bundles.string(),
                                "-o", output.string(), "--update", "--prune"},
                               killed);
  // Makes sure that the run really was cut short; otherwise the checks below would prove nothing.
  EXPECT_NE(cut.exit_code, 0);
  // Only readability is asked for at this point. Whether the record agrees with the files is
  // checked after the next run, which has to bring them together again.
  if (fs::exists(output / kDeviceRecordFileName)) {
    EXPECT_TRUE(read_device_record(output)) << "never a torn record";
  }

  const ToolRun again = convert({"--update", "--prune"});
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_TRUE(record_agrees_with_disk());
  EXPECT_EQ(read_file(device_file("Fjord", "High.json")), "{\"High\": \"v2 with a longer text\"}");
  // The channels kept their names and no bundle was withdrawn, so a removal could only come from
  // mistaking the killed run's remains for leftovers.
  EXPECT_EQ(again.out.find("Removing:"), std::string::npos) << again.out;
}

// timestamp.txt holds the version of the last bundle in listing order, also
// when that bundle was up to date and not converted again.
TEST_F(DeviceSyncTest, TheTimestampIsTheLastBundlesAlsoWhenItWasUpToDate) {
  publish("Arc", {"Main"}, "v1", 1700000000);
  publish("Bay", {"Main"}, "v1", 1700000500);
  ASSERT_EQ(convert({"--timestamp"}).exit_code, 0);
  // Arc now has the highest stamp and is the only bundle to convert, yet Bay is last in order. The
  // expected 1700000500 therefore rules out both "the newest" and "the last one converted".
  publish("Arc", {"Main"}, "v2", 1700000900);

  const ToolRun run = convert({"--timestamp", "--update"});

  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(has_line(run.out, "1 preset up to date, 1 converted")) << run.out;
  EXPECT_EQ(read_file(output / "timestamp.txt"), "1700000500");
}

// A run that finds the record's lock held waits, says so, and records once
// the lock is free.
TEST_F(DeviceSyncTest, AHeldLockIsWaitedForWithALine) {
  publish("Arc", {"Main"}, "v1");
  // The lock file lies in the output folder, which no run has created yet.
  fs::create_directories(output);
  // Held in an optional so that reset() can release the lock in the middle of the test. The name
  // must be the one the tool locks, or the run would not wait at all.
  std::optional<FileLock> held(std::in_place, output / (std::string(kDeviceRecordFileName) + ".lock"), LockWait{});
  ASSERT_TRUE(held->locked());
  ToolRun run;
  // convert() blocks until the tool ends, so it needs a thread of its own. `run` is written there
  // and may be read only after join().
  std::thread convert_run([&] { run = convert({"--update"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // An EXPECT and not an ASSERT: returning here would destroy a thread that was not joined, which
  // ends the whole test program.
  EXPECT_FALSE(fs::exists(output / kDeviceRecordFileName)) << "recorded while another run held the lock";
  // Has to come before join(), as the tool waits for this lock and the thread waits for the tool.
  held.reset();
  convert_run.join();

  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("Waiting for"), std::string::npos) << run.err;
  EXPECT_TRUE(record_agrees_with_disk());
  EXPECT_EQ(read_device_record(output)->presets.size(), 1u);
}

// A bundle whose name the record cannot hold (a name Windows reserves) is
// converted every time, and the record stays usable for the others.
TEST_F(DeviceSyncTest, ABundleNameTheRecordCannotHoldSpoilsNothing) {
  publish("Arc", {"Main"}, "v1");
  // Arc is there to show that the odd name costs only its own preset the benefit of --update.
  publish("nul", {"Main"}, "v1");
  ASSERT_EQ(convert({"--update"}).exit_code, 0);

  const ToolRun again = convert({"--update"});

  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  // An entry for "nul" written by the first run would make the second one reject the whole record,
  // and Arc would then be converted again as well.
  EXPECT_EQ(again.err.find("cannot be used"), std::string::npos) << again.err;
  EXPECT_TRUE(has_line(again.out, "1 preset up to date, 1 converted")) << again.out;
  EXPECT_TRUE(has_line(again.out, "Processing: \"nul.qevspk\"")) << again.out;
}
