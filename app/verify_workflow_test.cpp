#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "app/bank_workflow_test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string kOneName = " are one name on file systems that ignore letter case or Unicode normalisation (Windows, macOS).\n";

class VerifyWorkflowTest : public bank_testing::BankWorkflowTest {
 protected:
  // A sound bank of the presets "A" and "B".
  void SetUp() override {
    write_preset(dir.path() / "sound", "A", "a.bin");
    write_preset(dir.path() / "sound", "B", "b.bin");
    ASSERT_EQ(create(dir.path() / "sound").exit_code, 0);
  }

  ToolRun verify() const { return tool("verify", {"-i", bank.string()}); }
};

}  // namespace

TEST_F(VerifyWorkflowTest, ASoundBankPassesWithTheSummary) {
  const auto before = snapshot_tree(bank);
  const ToolRun run = verify();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, "2 presets checked, 0 problems\n");
  EXPECT_EQ(snapshot_tree(bank), before) << "verify writes nothing in the bank";
  // The folder that create was given finds the bank inside it.
  EXPECT_EQ(tool("verify", {"-i", dir.path().string()}).out, "2 presets checked, 0 problems\n");
}

TEST_F(VerifyWorkflowTest, EachBrokenBankGetsItsOneProblemLine) {
  const fs::path others = dir.path() / "others";
  struct Case {
    const char* name;
    std::function<void()> break_bank;
    std::string line;
    const char* summary;
  };
  const Case cases[] = {
      {"missing bundle", [&] { fs::remove(bank / "B.qevspk"); },
       "The manifest lists the preset \"B\", but its bundle \"B.qevspk\" is missing.\n",
       "2 presets checked, 1 problem\n"},
      {"unlisted bundle",
       [&] {
         // Made in a bank of its own and copied in.
         const fs::path elsewhere = dir.path() / "elsewhere" / "preset-bank";
         fs::create_directories(elsewhere);
         write_preset(others, "C", "c.bin");
         run_tool({"create", "-c", config.string(), "-o", elsewhere.string(), "-i", others.string()},
                  in_folder(dir.path()));
         fs::copy_file(elsewhere / "C.qevspk", bank / "C.qevspk");
       },
       "Bundle \"C.qevspk\" is not listed in the manifest.\n", "3 presets checked, 1 problem\n"},
      {"corrupt bundle", [&] { fs::resize_file(bank / "B.qevspk", 40); },
       "Bundle \"B.qevspk\" is not a valid preset bundle.\n", "2 presets checked, 1 problem\n"},
      {"wrong pass phrase",
       [&] {
         write_preset(others, "B", "b.bin", "Halden Sonic", "Another Phrase");
         create(others, std::nullopt, {{"QEV_PRESET_PASSPHRASE", std::string("Another Phrase")}});
       },
       "Bundle \"B.qevspk\": its preset file \"b.bin\" does not decrypt with the pass phrase setting "
       "QEV_PRESET_PASSPHRASE (Failed to finalize decryption.).\n",
       "2 presets checked, 1 problem\n"},
      {"wrong pass phrase, padding that checks out",
       [&] {
         write_preset(others, "B", "b.bin", "Halden Sonic", "Another Phrase");
         write_file(others / "b.bin", encrypt_with_openssl_passing_padding(R"({"channel": "b.bin"})", "Another Phrase",
                                                                          QEV_DEFAULT_PASSPHRASE));
         create(others, std::nullopt, {{"QEV_PRESET_PASSPHRASE", std::string("Another Phrase")}});
       },
       "Bundle \"B.qevspk\": its preset file \"b.bin\" does not decrypt with the pass phrase setting "
       "QEV_PRESET_PASSPHRASE (Failed to finalize decryption.).\n",
       "2 presets checked, 1 problem\n"},
      {"metadata the configuration rejects",
       [&] {
         const fs::path wider = dir.path() / "wider" / "config.json";
         write_file(wider, R"({ "speaker_brands": ["Halden Sonic", "Other Brand"], "speaker_families": ["Reef"],)"
                           R"( "speaker_models": ["Reef 12"], "loggers": [] })");
         write_preset(others, "B", "b.bin", "Other Brand");
         create(others, wider);
       },
       "Bundle \"B.qevspk\": its metadata does not pass the configuration: speaker brand Other Brand unknown.\n",
       "2 presets checked, 1 problem\n"},
      {"case collision",
       [&] {
         write_preset(others, "b", "b2.bin");
         create(others);
       },
       "Bundle \"b.qevspk\": the preset name \"b\" and the preset \"B\"" + kOneName, "3 presets checked, 1 problem\n"},
      {"NFC/NFD collision",
       [&] {
         write_preset(others, "Caf\xc3\xa9", "c1.bin");
         create(others);
         fs::remove_all(others);
         write_preset(others, "Cafe\xcc\x81", "c2.bin");
         create(others);
       },
       "Bundle \"Caf\xc3\xa9.qevspk\": the preset name \"Caf\xc3\xa9\" and the preset \"Cafe\xcc\x81\"" + kOneName,
       "4 presets checked, 1 problem\n"},
      {"channel files in one device folder",
       [&] {
         write_preset(others, "C", "A.BIN");
         create(others);
       },
       "Bundle \"C.qevspk\": the device file \"Halden Sonic - Reef/A.rqspkr\" of the preset \"C\" and \"Halden Sonic - "
       "Reef/a.rqspkr\" of the preset \"A\"" + kOneName,
       "3 presets checked, 1 problem\n"},
      {"missing manifest", [&] { fs::remove(bank / "qev-preset-bank-manifest.bin"); },
       "The manifest \"" + (bank / "qev-preset-bank-manifest.bin").string() + "\" is missing.\n",
       "2 presets checked, 1 problem\n"},
  };
  const fs::path sound = dir.path() / "sound-copy";
  fs::copy(bank, sound);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bank);
    fs::copy(sound, bank);
    fs::remove_all(others);
    c.break_bank();

    const ToolRun run = verify();

    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.err, c.line);
    EXPECT_EQ(run.out.substr(run.out.rfind('\n', run.out.size() - 2) + 1), c.summary) << run.out;
  }
}

TEST_F(VerifyWorkflowTest, NoBankFolderMeansItCouldNotRun) {
  const ToolRun run = tool("verify", {"-i", (dir.path() / "nowhere").string()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Invalid preset bank folder: \"" + (dir.path() / "nowhere").string() + "\"\n");
}
