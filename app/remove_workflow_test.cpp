#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <flatbuffers/idl.h>
#include <gtest/gtest.h>

#include "app/bank_workflow_test_support.h"
#include "core/bank_names.h"
#include "core/environment.h"
#include "core/flatbuffers_wrapper.h"
#include "core/manifest_file.h"
#include "core/run_files.h"
#include "qev-presets_generated.h"
#include "schemas/embedded.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

class RemoveWorkflowTest : public bank_testing::BankWorkflowTest {
 protected:
  // A bank of the presets "A", "B" and "C".
  void SetUp() override {
    for (const char* name : {"A", "B", "C"}) {
      write_preset(dir.path() / "sources", name, std::string(name) + ".bin");
    }
    ASSERT_EQ(create(dir.path() / "sources").exit_code, 0);
  }

  ToolRun remove(std::vector<std::string> names) const {
    names.insert(names.begin(), {"-o", bank.string()});
    return tool("remove", names);
  }

  // Replaces the manifest and its JSON copy by ones that list `names`, as a
  // bank's writer may have left them.
  void write_manifest(const std::vector<std::string>& names) const {
    tolvek::qev::SpeakerPresetManifestT manifest;
    for (const std::string& name : names) {
      manifest.speaker_presets.push_back(std::make_unique<tolvek::qev::SpeakerPresetVersionT>());
      manifest.speaker_presets.back()->preset_name = name;
      manifest.speaker_presets.back()->version_timestamp = 1;
    }
    flatbuffers::FlatBufferBuilder builder;
    builder.Finish(tolvek::qev::SpeakerPresetManifest::Pack(builder, &manifest));
    write_file(bank / kManifestFileName,
               std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize()));
    flatbuffers::Parser parser;
    parser.opts.strict_json = true;
    ASSERT_TRUE(parser.Deserialize(qev_presets_bfbs, qev_presets_bfbs_size));
    ASSERT_TRUE(parser.SetRootType("tolvek.qev.SpeakerPresetManifest"));
    std::string json;
    ASSERT_EQ(flatbuffers::GenText(parser, builder.GetBufferPointer(), &json), nullptr);
    write_file(bank / (std::string(kManifestFileName) + ".json"), json);
  }

  fs::path bundle(const std::string& name) const { return bank / (name + ".qevspk"); }

  // The manifest's preset names, in order, and those of its JSON copy.
  std::vector<std::string> listed() const {
    std::vector<std::string> names;
    const auto manifest = load_manifest((bank / kManifestFileName).string());
    EXPECT_NE(manifest, nullptr);
    if (manifest) {
      for (const auto& entry : manifest->speaker_presets) names.push_back(entry->preset_name);
    }
    const std::string json = read_file(bank / (std::string(kManifestFileName) + ".json"));
    for (const auto& name : names) {
      EXPECT_NE(json.find("\"preset_name\": \"" + name + "\""), std::string::npos) << json;
    }
    return names;
  }
};

}  // namespace

TEST_F(RemoveWorkflowTest, RemovesEntriesAndBundles) {
  struct Row {
    const char* name;
    std::vector<std::string> remove;
    int exit_code;
    std::string err;
    std::vector<std::string> left;
  };
  const Row rows[] = {
      {"one", {"B"}, 0, "", {"A", "C"}},
      {"several", {"C", "A"}, 0, "", {"B"}},
      {"an unknown name among them", {"A", "Nope"}, 2,
       "The manifest does not list the preset \"Nope\".\n1 of 2 presets were not removed; see the messages above\n",
       {"B", "C"}},
      {"every one", {"A", "B", "C"}, 0, "", {}},
  };
  const fs::path full = dir.path() / "full";
  fs::copy(bank, full);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(bank);
    fs::copy(full, bank);

    const ToolRun run = remove(row.remove);

    EXPECT_EQ(run.exit_code, row.exit_code) << run.out << run.err;
    EXPECT_EQ(run.err, row.err);
    EXPECT_EQ(listed(), row.left);
    for (const char* name : {"A", "B", "C"}) {
      const bool kept = std::find(row.left.begin(), row.left.end(), name) != row.left.end();
      EXPECT_EQ(fs::exists(bank / (std::string(name) + ".qevspk")), kept) << name;
    }
    EXPECT_EQ(tool("verify", {"-i", bank.string()}).exit_code, 0) << "the bank stays sound";
  }
}

TEST_F(RemoveWorkflowTest, WithoutAManifestNothingIsRemoved) {
  fs::remove(bank / kManifestFileName);
  const ToolRun run = remove({"A"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_TRUE(fs::exists(bank / "A.qevspk"));
  EXPECT_FALSE(fs::exists(bank / kManifestFileName));
}

// The names a manifest lists come from whoever wrote the bank folder: one
// that is not a plain file name never leads remove out of the bank.
TEST_F(RemoveWorkflowTest, NamesThatAreNoPlainFileNamesAreLeft) {
  const std::string absolute = (dir.path() / "absolute").string();
  const std::string b = read_file(bundle("B"));
  const struct {
    std::string name;
    fs::path outside;  // what remove would take for the name's bundle
  } rows[] = {
      {"../victim", dir.path() / "victim.qevspk"},
      {"sub/inner", bank / "sub" / "inner.qevspk"},
      {absolute, absolute + ".qevspk"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    write_file(row.outside, "not the bank's");
    write_manifest({"A", row.name, "B"});

    const ToolRun run = remove({row.name, "B"});

    EXPECT_EQ(run.exit_code, 2) << run.out;
    EXPECT_EQ(run.err, "The preset name " + quoted(row.name) +
                           " is not a plain file name; its entry and files are left as they are.\n"
                           "1 of 2 presets were not removed; see the messages above\n");
    EXPECT_TRUE(fs::exists(row.outside));
    EXPECT_EQ(listed(), (std::vector<std::string>{"A", row.name}));
    EXPECT_FALSE(fs::exists(bundle("B")));
    EXPECT_TRUE(fs::exists(bundle("A")));
    write_file(bundle("B"), b);
  }
}

// A run stopped after the manifest lost the entries but before the bundles
// went (a kill, a failed removal) leaves bundles that no manifest lists: the
// same remove again takes them away, and verify says so.
TEST_F(RemoveWorkflowTest, ASecondRunRemovesABundleTheManifestNoLongerLists) {
  const std::string kept = read_file(bundle("B"));
  ASSERT_EQ(remove({"B"}).exit_code, 0);
  write_file(bundle("B"), kept);  // the state such a run leaves
  const ToolRun check = tool("verify", {"-i", bank.string()});
  EXPECT_EQ(check.err, "Bundle \"B.qevspk\" is not listed in the manifest; remove takes it away when given the "
                       "preset name \"B\".\n");

  const ToolRun run = remove({"B", "C"});

  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("The manifest did not list the preset \"B\"; its bundle \"B.qevspk\" was removed.\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Done! Removed 2 of 2 presets from: "), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(bundle("B")));
  EXPECT_FALSE(fs::exists(bundle("C")));
  EXPECT_EQ(listed(), std::vector<std::string>{"A"});
  EXPECT_EQ(tool("verify", {"-i", bank.string()}).exit_code, 0);
}

// A disk that takes the new manifest but not its JSON copy: the manifest and
// its copy stay as they were, and so does the bundle; the same remove on a
// disk with room completes it.
TEST_F(RemoveWorkflowTest, AFullDiskLeavesTheManifestAndItsCopyAsTheyWere) {
  // Entries enough that the messages fit below the file size limit too (a
  // child's captured output is a file).
  std::vector<std::string> names{"A", "B", "C"};
  for (int i = 0; i < 40; ++i) names.push_back("P" + std::to_string(i));
  write_manifest(names);
  const std::string manifest = read_file(bank / kManifestFileName);
  const std::string json = read_file(bank / (std::string(kManifestFileName) + ".json"));
  // The new manifest is smaller than this one and fits; its copy, with all
  // entries but one, does not.
  ASSERT_LT(manifest.size(), json.size() / 2);
  ToolOptions full = in_folder(dir.path());
  full.file_size_limit = static_cast<long>(manifest.size());

  const ToolRun run = run_tool({"remove", "-c", config.string(), "-o", bank.string(), "B"}, full);

  EXPECT_EQ(run.exit_code, 2) << run.out;
  EXPECT_NE(run.out.find("ManifestWriter::remove_presets - ERROR: failed to write " + bank.string() + "/" +
                         kManifestFileName + ".json: File too large"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(read_file(bank / kManifestFileName), manifest);
  EXPECT_EQ(read_file(bank / (std::string(kManifestFileName) + ".json")), json);
  EXPECT_NE(run.err.find("The presets were not removed from " + quoted(bank.string())), std::string::npos)
      << run.err;
  EXPECT_TRUE(fs::exists(bundle("B")));
  for (const auto& entry : fs::directory_iterator(bank)) {
    EXPECT_FALSE(is_temporary_name(entry.path().filename().string())) << entry.path();
  }

  EXPECT_EQ(remove({"B"}).exit_code, 0);
  names.erase(names.begin() + 1);
  EXPECT_EQ(listed(), names);
  EXPECT_FALSE(fs::exists(bundle("B")));
}

// Preset names that look like options go after "--"; a word before it that
// is no option of remove is named and nothing is removed; a name given twice
// is one name; the bank may be given with -i as with -o, and -o wins.
TEST_F(RemoveWorkflowTest, TheCommandLineTakesNamesAsTheUserMeantThem) {
  const fs::path other = dir.path() / "other";
  fs::create_directories(other);
  struct Row {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string out_line;
    std::string err;
    std::vector<std::string> left;
  };
  const Row rows[] = {
      {"names after --", {"-o", bank.string(), "--", "-h", "--timestamp", "-V"}, 0,
       "Done! Removed 3 of 3 presets", "", {"A", "B"}},
      {"option words before --", {"-o", bank.string(), "-h", "B", "--timestamp", "--", "-V"}, 1, "",
       "Unknown option \"-h\": not taken as a preset name (names that begin with \"-\" go after \"--\").\n"
       "Unknown option \"--timestamp\": not taken as a preset name (names that begin with \"-\" go after \"--\").\n"
       "Nothing was removed. Exiting.\n",
       {"A", "B", "-h", "--timestamp", "-V"}},
      {"an option word among names", {"-o", bank.string(), "B", "-V", "B"}, 1, "",
       "Unknown option \"-V\": not taken as a preset name (names that begin with \"-\" go after \"--\").\n"
       "Nothing was removed. Exiting.\n",
       {"A", "B", "-h", "--timestamp", "-V"}},
      {"a name twice", {"-o", bank.string(), "B", "--", "B"}, 0, "Done! Removed 1 of 1 presets", "",
       {"A", "-h", "--timestamp", "-V"}},
      {"the bank as -i", {"-i", bank.string(), "B"}, 0, "Done! Removed 1 of 1 presets", "",
       {"A", "-h", "--timestamp", "-V"}},
      {"-o before -i", {"-o", bank.string(), "-i", other.string(), "B"}, 0, "Done! Removed 1 of 1 presets", "",
       {"A", "-h", "--timestamp", "-V"}},
      {"-i before -o", {"-i", other.string(), "-o", bank.string(), "B"}, 0, "Done! Removed 1 of 1 presets", "",
       {"A", "-h", "--timestamp", "-V"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_manifest({"A", "B", "-h", "--timestamp", "-V"});
    for (const char* name : {"A", "B", "-h", "--timestamp", "-V"}) write_file(bundle(name), "bundle");

    const ToolRun run = tool("remove", row.args);

    EXPECT_EQ(run.exit_code, row.exit_code) << run.out << run.err;
    EXPECT_EQ(run.err, row.err);
    if (!row.out_line.empty()) {
      EXPECT_NE(run.out.find(row.out_line + " from: "), std::string::npos) << run.out;
    }
    EXPECT_EQ(listed(), row.left);
    for (const char* name : {"A", "B", "-h", "--timestamp", "-V"}) {
      const bool kept = std::find(row.left.begin(), row.left.end(), name) != row.left.end();
      EXPECT_EQ(fs::exists(bundle(name)), kept) << name;
    }
  }
}

// create writes its bundle and remove takes a bundle away only under the
// manifest's lock: a create of a preset stopped while it waits for the
// lock, with a remove of that preset run meanwhile, leaves the bundle that
// the manifest lists.
TEST_F(RemoveWorkflowTest, CreateWaitingForTheLockKeepsItsBundleFromARemoveMeanwhile) {
  const fs::path lock = bank / (std::string(kManifestFileName) + ".lock");
  const int held = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  write_preset(dir.path() / "newer", "B", "B2.bin");
  const int creating = start_tool({"create", "-c", config.string(), "-o", bank.string(), "-i",
                                   (dir.path() / "newer").string()},
                                  in_folder(dir.path()));
  // Until the tool (not the child before its exec, which shares the test's
  // descriptors) has the lock file open: its bundle is made by then.
  const auto has_lock_open = [&] {
    std::error_code error;
    if (!fs::equivalent(fs::read_symlink("/proc/" + std::to_string(creating) + "/exe", error), QEV_TOOL_PATH, error)) {
      return false;
    }
    for (fs::directory_iterator it("/proc/" + std::to_string(creating) + "/fd", error), end;
         !error && it != end; it.increment(error)) {
      std::error_code link_error;
      if (fs::read_symlink(it->path(), link_error) == lock) return true;
    }
    return false;
  };
  int status = 0;
  bool ended = false;
  while (!has_lock_open() && !ended) {
    ended = ::waitpid(creating, &status, WNOHANG) == creating;
  }
  ASSERT_FALSE(ended) << "create ended without waiting for the lock";
  ::kill(creating, SIGSTOP);
  ASSERT_EQ(::waitpid(creating, &status, WUNTRACED), creating);
  ASSERT_TRUE(WIFSTOPPED(status)) << status;
  ::close(held);

  const ToolRun removal = remove({"B"});
  ::kill(creating, SIGCONT);
  ASSERT_EQ(::waitpid(creating, &status, 0), creating);

  EXPECT_EQ(removal.exit_code, 0) << removal.err;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::vector<std::string> names = listed();
  EXPECT_EQ(std::find(names.begin(), names.end(), "B") != names.end(), fs::exists(bundle("B")));
  EXPECT_EQ(tool("verify", {"-i", bank.string()}).exit_code, 0);
}
