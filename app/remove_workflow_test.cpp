#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/bank_workflow_test_support.h"
#include "core/bank_names.h"
#include "core/flatbuffers_wrapper.h"
#include "core/manifest_file.h"
#include "qev-presets_generated.h"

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
