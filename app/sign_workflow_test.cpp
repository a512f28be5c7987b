/*
 * Runs the built tool's sign, verify, remove and list modes on a bank folder on disk and checks
 * exit codes, messages and the files left behind. The fixture makes a fresh two-preset bank and an
 * Ed25519 key pair for each test, so the first signing in a test gives version 1. The tests then
 * change the bank or the key between runs and look for the message that names the change. Exit
 * code 2 stands for problems found in the bank, 1 for a run that stopped over its key, its options
 * or an empty folder.
 */
#include <sys/stat.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "app/bank_workflow_test_support.h"
#include "core/bank_index.h"
#include "core/bank_names.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Tail of the problem lines that a new signing settles. The line for a signature that does not
// match the key goes without it.
const std::string kSignAgain = "; sign the bank again.";

class SignWorkflowTest : public bank_testing::BankWorkflowTest {
 protected:
  // Both files lie in a folder called "keys", the word by which the search for leaked key bytes
  // skips them.
  fs::path key = dir.path() / "keys" / "bank-key.pem";
  fs::path public_key = dir.path() / "keys" / "bank-key.pub.pem";

  // A sound bank of the presets "A" and "B", and the keeper's key pair,
  // made as the README says.
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test works on half a bank
    // or without keys.
    ASSERT_TRUE(create_sound_bank());
    fs::create_directories(key.parent_path());
    ASSERT_EQ(run_command({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key.string()}).exit_code, 0);
    // Set outright rather than left to openssl and the umask, since sign turns down a key file of
    // mode 0644.
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    ASSERT_EQ(run_command({"openssl", "pkey", "-in", key.string(), "-pubout", "-out", public_key.string()}).exit_code, 0);
  }

  // Puts `extra` last, so an option given there without a value is also the last argument of the
  // command line.
  ToolRun sign(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"-i", bank.string(), "--key", key.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return tool("sign", args);
  }
  // Without the key, run_verify hands a null key to the index check.
  ToolRun verify(bool with_key = true) const {
    std::vector<std::string> args{"-i", bank.string()};
    if (with_key) {
      args.insert(args.end(), {"--key", public_key.string()});
    }
    return tool("verify", args);
  }
  // ASSERT_* cannot be used in a function that returns a value, so a failed parse is recorded and
  // an empty index handed back for the caller's own checks to fail on.
  BankIndex index() const {
    auto parsed = parse_bank_index(read_file(bank / kBankIndexFileName));
    EXPECT_TRUE(parsed);
    return parsed ? *parsed : BankIndex{};
  }
};

TEST_F(SignWorkflowTest, ASignedBankVerifiesAndEachSigningRaisesTheVersion) {
  const ToolRun first = sign();
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("version 1, 2 bundles, no expiry."), std::string::npos) << first.out;
  const BankIndex signed_once = index();
  EXPECT_EQ(signed_once.version, 1u);
  // Stops here on a wrong count, as the next lines read element 0.
  ASSERT_EQ(signed_once.bundles.size(), 2u);
  EXPECT_EQ(signed_once.bundles[0].name, "A.qevspk");
  EXPECT_EQ(signed_once.bundles[0].size, fs::file_size(bank / "A.qevspk"));
  EXPECT_EQ(signed_once.manifest.size, fs::file_size(bank / kManifestFileName));
  // An Ed25519 signature is 64 bytes, so this size also shows that it is stored raw, not as text.
  EXPECT_EQ(fs::file_size(bank / kBankIndexSignatureFileName), 64u);

  const ToolRun checked = verify();
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.err, "");

  // No bundle has changed since the first signing; the version still goes from 1 to 2.
  const ToolRun second = sign({"--valid-days", "30"});
  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  const BankIndex signed_twice = index();
  EXPECT_EQ(signed_twice.version, 2u);
  ASSERT_TRUE(signed_twice.valid_until.has_value());
  // 30 days are 2592000 seconds, counted from the signing time in the index and not from the
  // test's own clock.
  EXPECT_EQ(*signed_twice.valid_until, signed_twice.signed_time + 30 * 24 * 3600);
  EXPECT_NE(second.out.find("version 2, 2 bundles, valid until "), std::string::npos) << second.out;

  // The key's bytes appear in no output and no log.
  const std::string key_text = read_file(key);
  // Skips the PEM header line and takes 40 characters of the base64 body, fewer than a
  // 64-character PEM line, so the sample holds no line break.
  const std::string key_body = key_text.substr(key_text.find('\n') + 1, 40);
  for (const auto& [path, content] : snapshot_tree(dir.path())) {
    if (path.find("keys") == std::string::npos) {
      EXPECT_EQ(content.find(key_body), std::string::npos) << path;
    }
  }
  EXPECT_EQ((first.out + first.err + second.out + second.err).find(key_body), std::string::npos);
}

TEST_F(SignWorkflowTest, AChangedBankNoLongerVerifiesUntilItIsSignedAgain) {
  ASSERT_EQ(sign().exit_code, 0);
  // Each change is made to a fresh copy of the bank signed once, and `line` is searched for in
  // standard error, so further lines may stand beside it.
  const struct {
    const char* what;
    std::function<void(const fs::path& bank)> change;
    std::string line;
  } kCases[] = {
      {"a bundle changed",
       [](const fs::path& b) { write_file(b / "A.qevspk", read_file(b / "A.qevspk") + "x"); },
       "\"A.qevspk\" differs from what the bank index lists (size or SHA-256)" + kSignAgain},
      {"a bundle gone", [](const fs::path& b) { fs::remove(b / "B.qevspk"); },
       "The bank index lists \"B.qevspk\", which is missing" + kSignAgain},
      {"a bundle added", [](const fs::path& b) { fs::copy_file(b / "A.qevspk", b / "C.qevspk"); },
       "Bundle \"C.qevspk\" is not listed in the bank index" + kSignAgain},
      {"the signature gone", [](const fs::path& b) { fs::remove(b / kBankIndexSignatureFileName); },
       std::string("The bank index has no signature \"") + kBankIndexSignatureFileName + "\"" + kSignAgain},
      {"the index changed",
       [](const fs::path& b) {
         std::string text = read_file(b / kBankIndexFileName);
         // The text replaced is 12 characters long, quotes and space included. If the index were
         // laid out differently, find would give npos and replace would throw, so the case cannot
         // pass without a change.
         text.replace(text.find("\"version\": 1"), 12, "\"version\": 9");
         write_file(b / kBankIndexFileName, text);
       },
       "The bank index's signature is not one of the key"},
  };
  const fs::path saved = dir.path() / "saved";
  fs::copy(bank, saved, fs::copy_options::recursive);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Clears what the last case left, such as the added "C.qevspk"; a plain copy over existing
    // files would fail as well.
    fs::remove_all(bank);
    fs::copy(saved, bank, fs::copy_options::recursive);
    c.change(bank);
    const ToolRun run = verify();
    EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
    EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
  }
}

TEST_F(SignWorkflowTest, VerifyAfterARemoveSaysToSignAgain) {
  ASSERT_EQ(sign().exit_code, 0);
  const ToolRun removed = tool("remove", {"-i", bank.string(), "--", "B"});
  ASSERT_EQ(removed.exit_code, 0) << removed.err;
  // remove has rewritten the manifest and taken the bundle away while the index stayed as signed,
  // so two lines are due. Neither needs the public key.
  const ToolRun run = verify(false);
  EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
  EXPECT_NE(run.err.find("\"qev-preset-bank-manifest.bin\" differs from what the bank index lists (size or SHA-256)" +
                         kSignAgain),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("The bank index lists \"B.qevspk\", which is missing" + kSignAgain), std::string::npos)
      << run.err;
}

TEST_F(SignWorkflowTest, NothingIsSignedForABankWithProblemsOrAKeyOthersCanRead) {
  // A bank verify rejects: a bundle the manifest does not list.
  fs::copy_file(bank / "A.qevspk", bank / "Stray.qevspk");
  ToolRun run = sign();
  EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
  EXPECT_NE(run.err.find("Bundle \"Stray.qevspk\" is not listed in the manifest"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Nothing was signed"), std::string::npos) << run.err;
  // The bank was never signed before, so an index file here could only come from the refused run.
  EXPECT_FALSE(fs::exists(bank / kBankIndexFileName));
  // Makes the bank sound again, so that the key's mode is the only reason left to refuse.
  fs::remove(bank / "Stray.qevspk");

  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  run = sign();
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("can be read or written by other users"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(bank / kBankIndexFileName));
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);

  // 0 and 3651 lie just outside the range 1 to 3650, "1x" has text after its number, and the last
  // list leaves the value out. The first list spells out its type because the bare brace lists
  // give the compiler nothing to deduce it from.
  for (const std::vector<std::string>& days : {std::vector<std::string>{"--valid-days", "0"},
                                               {"--valid-days", "3651"}, {"--valid-days", "1x"}, {"--valid-days"}}) {
    run = sign(days);
    EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("--valid-days takes a whole number of days from 1 to 3650"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(bank / kBankIndexFileName));
  }
}

TEST_F(SignWorkflowTest, ListShowsEachPresetAndHowItComparesWithTheIndex) {
  ToolRun listed = tool("list", {"-i", bank.string()});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_NE(listed.out.find("No bank index: the bank is not signed."), std::string::npos) << listed.out;

  ASSERT_EQ(sign({"--valid-days", "10"}).exit_code, 0);
  // Changed after the signing, so one listing holds a preset that matches the index and one that
  // differs. list still exits with 0.
  write_file(bank / "B.qevspk", read_file(bank / "B.qevspk") + "x");
  listed = tool("list", {"-i", bank.string()});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  ASSERT_LT(fs::file_size(bank / "A.qevspk"), 1000u) << "a size without a thousands separator";
  const std::string size_of_a = std::to_string(fs::file_size(bank / "A.qevspk"));
  // Position 0: the line of "A" opens the output.
  EXPECT_EQ(listed.out.find("\"A\"  "), 0u) << listed.out;
  EXPECT_NE(listed.out.find(" UTC  \"Halden Sonic - Reef\"  " + size_of_a + " bytes  matches the index\n"),
            std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find(" bytes  differs from the index\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("Bank version 1, signed "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(", valid until "), std::string::npos) << listed.out;

  fs::remove_all(bank);
  fs::create_directories(bank);
  listed = tool("list", {"-i", bank.string()});
  EXPECT_EQ(listed.exit_code, 1) << listed.out;
  EXPECT_NE(listed.err.find("Nothing to list"), std::string::npos) << listed.err;
}

}  // namespace
