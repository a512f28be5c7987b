// A signed bank downloaded from nginx with and without a trusted key, and
// the attacks a device must withstand: a changed or stale bundle, a changed
// manifest or index, a missing or foreign signature, an expired index, an
// older signed bank after a newer one, and a server that sends more bytes
// than the index lists.

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/test_servers.h"
#include "core/bank_index.h"
#include "core/bank_names.h"
#include "core/bank_trust.h"
#include "core/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Writes one preset as a source pair: a plain JSON description and one encrypted channel file that
// it names. `text` ends up inside the encrypted part, so a test can tell from the installed files
// which state of a preset arrived, such as "old A" or "new A". Name and text go into the JSON
// unescaped, so neither may hold a quote or a backslash.
void write_preset(const fs::path& folder, const std::string& name, const std::string& text) {
  write_file(folder / (name + ".json"),
             R"({ "preset_name": ")" + name +
                 R"(", "speaker_brand": "RKT", "speaker_family": "Reef", "speaker_model": "Reef 12", "file_names": [")" +
                 name + R"(.bin"] })");
  write_file(folder / (name + ".bin"), encrypt_with_openssl("{\"channel\": \"" + text + "\"}"));
}

// Keeps three places apart: `authoring`, where the bank is made and signed, `served`, which the
// server hands out, and `client`, which holds the configuration and the public key. A change in
// the authoring bank reaches a download only through publish() or a direct copy into `served`.
class DownloadTrustTest : public ::testing::Test {
 protected:
  // The paths below are built from `dir`, and `bank` from `authoring`, so the order of declaration
  // matters. `server` stands last and is therefore destroyed before the folder it serves from.
  TempDir dir;
  fs::path authoring = dir.path() / "authoring";
  fs::path bank = authoring / "preset-bank";
  fs::path served = dir.path() / "served";
  fs::path key = dir.path() / "keys" / "bank-key.pem";
  fs::path client = dir.path() / "client";
  std::unique_ptr<NginxServer> server;

  // The order is fixed: signing needs the key, the server needs the published files, and
  // configure() reads the server's URL. Each test starts with version 1 of the bank served and the
  // trusted key configured.
  void SetUp() override {
    make_bank_key(key, client / "bank.pub.pem");
    write_preset(authoring / "sources", "Reef A", "old A");
    write_preset(authoring / "sources", "Reef B", "B");
    fs::create_directories(bank);
    ASSERT_TRUE(create_and_sign());
    publish();
    server = std::make_unique<NginxServer>(served);
    configure(true);
  }

  // Rebuilds the bank in place from the sources and signs it. Every signing raises the index
  // version: the call in SetUp() gives 1, a second call in a test gives 2. A test that needs the
  // earlier state must copy it away first.
  bool create_and_sign() {
    const fs::path config = authoring / "config.json";
    const ToolRun created = run_tool({"create", "-c", config.string(), "-o", bank.string(), "-i",
                                      (authoring / "sources").string()},
                                     in_folder(dir.path()));
    const ToolRun signed_bank =
        run_tool({"sign", "-c", config.string(), "-i", bank.string(), "--key", key.string()}, in_folder(dir.path()));
    EXPECT_EQ(signed_bank.exit_code, 0) << signed_bank.out << signed_bank.err;
    return created.exit_code == 0 && signed_bank.exit_code == 0;
  }

  // Copies the files of the bank that go onto the server to `to` (the
  // served folder when empty).
  void publish(const fs::path& to = {}) const {
    const fs::path target = to.empty() ? served : to;
    fs::create_directories(target);
    for (const auto& entry : fs::directory_iterator(bank)) {
      const std::string name = entry.path().filename().string();
      const bool bundle = entry.path().extension() == ".qevspk";
      // Only what a client may fetch is copied; anything else in the bank folder stays behind.
      // Files already in the target that the bank no longer has are not removed.
      if (bundle || name == kManifestFileName || name == kBankIndexFileName || name == kBankIndexSignatureFileName) {
        // Without overwrite_existing, publishing a second version over the first would throw.
        fs::copy_file(entry.path(), target / name, fs::copy_options::overwrite_existing);
      }
    }
  }

  // Writes the client's configuration anew, so it must be called again whenever `server` is
  // replaced. The key and CA paths are relative to the configuration's own folder, not to the
  // working folder the tool runs in.
  void configure(bool with_key, const std::string& ca_file = "") {
    write_file(client / "config.json", "{ cloud_hosts: [{ url: \"" + server->url() + "\"" +
                                           (with_key ? ", trusted_key: \"bank.pub.pem\"" : "") +
                                           (ca_file.empty() ? "" : ", ca_file: \"" + ca_file + "\"") + " }] }");
  }

  // The output folder also carries the record of the accepted version. Downloading twice into one
  // folder tests that memory; a new folder starts without it.
  ToolRun download(const fs::path& output) const {
    return run_tool({"download", "-c", (client / "config.json").string(), "-o", output.string()},
                    in_folder(dir.path()));
  }
};

TEST_F(DownloadTrustTest, ASignedBankInstallsWithTheTrustedKeyAndWithoutOne) {
  const ToolRun trusted = download(dir.path() / "device");
  ASSERT_EQ(trusted.exit_code, 0) << trusted.out << trusted.err;
  EXPECT_TRUE(server->logged("GET /qev/preset-bank/qev-preset-bank-index.json.sig")) << server->access_log();
  // The index came compressed, as the server offers it.
  EXPECT_TRUE(server->logged("GET /qev/preset-bank/qev-preset-bank-index.json HTTP/1.1\" 200 gzip"))
      << server->access_log();
  const auto installed = snapshot_tree(dir.path() / "device" / "speaker-presets");
  EXPECT_EQ(installed.size(), 4u);
  EXPECT_EQ(accepted_version(dir.path() / "device", server->url()), 1u);

  configure(false);
  const ToolRun plain = download(dir.path() / "plain");
  ASSERT_EQ(plain.exit_code, 0) << plain.out << plain.err;
  EXPECT_EQ(snapshot_tree(dir.path() / "plain" / "speaker-presets"), installed);
  // The same lines after the log's time stamp.
  EXPECT_EQ(plain.out.substr(plain.out.find("Downloading:")), trusted.out.substr(trusted.out.find("Downloading:")));

  // Over HTTPS with the server's own certificate authority, the same.
  const TlsFiles tls = make_test_ca(client / "certificates");
  server = std::make_unique<NginxServer>(served, true, tls);
  configure(true, "certificates/ca.pem");
  const ToolRun secure = download(dir.path() / "secure");
  ASSERT_EQ(secure.exit_code, 0) << secure.out << secure.err;
  EXPECT_EQ(snapshot_tree(dir.path() / "secure" / "speaker-presets"), installed);
}

TEST_F(DownloadTrustTest, EachAttackGetsItsLineAndItsExitCode) {
  // A later signed version of the bank, and the first one kept aside.
  const fs::path first = dir.path() / "first";
  publish(first);
  write_preset(authoring / "sources", "Reef A", "new A");
  ASSERT_TRUE(create_and_sign());
  const fs::path second = dir.path() / "second";
  publish(second);
  // The manifest of a later state of the bank, not yet signed.
  write_preset(authoring / "sources", "Reef C", "C");
  const ToolRun created = run_tool({"create", "-c", (authoring / "config.json").string(), "-o", bank.string(), "-i",
                                    (authoring / "sources").string()},
                                   in_folder(dir.path()));
  ASSERT_EQ(created.exit_code, 0) << created.err;
  const fs::path unsigned_manifest = dir.path() / "unsigned-manifest.bin";
  fs::copy_file(bank / kManifestFileName, unsigned_manifest);

  const auto serve = [&](const fs::path& from) {
    fs::remove_all(served);
    fs::copy(from, served, fs::copy_options::recursive);
  };
  // The second bank without some of its files.
  const auto serve_second_without = [&](std::vector<std::string> missing) {
    return [&, missing] {
      serve(second);
      for (const std::string& name : missing) {
        fs::remove(served / name);
      }
    };
  };
  const struct {
    const char* what;
    std::function<void()> attack;
    int exit_code;
    std::string line;
    // A line the run must not print (the index and the manifest come in one
    // batch, and the index's verdict goes first).
    std::string absent = {};
  } kCases[] = {
      {"a bundle changed after signing",
       [&] {
         serve(second);
         write_file(served / "Reef B.qevspk", read_file(served / "Reef B.qevspk").substr(1) + "x");
       },
       2, "The bundle \"Reef B.qevspk\" differs from what the bank's keeper published"},
      {"an older signed bundle beside the new manifest (mix and match)",
       [&] {
         serve(second);
         fs::copy_file(first / "Reef A.qevspk", served / "Reef A.qevspk", fs::copy_options::overwrite_existing);
       },
       2, "The bundle \"Reef A.qevspk\" differs from what the bank's keeper published"},
      {"more bytes than the index lists",
       [&] {
         serve(second);
         write_file(served / "Reef B.qevspk", read_file(served / "Reef B.qevspk") + std::string(100000, 'x'));
       },
       2, "The bundle \"Reef B.qevspk\" differs from what the bank's keeper published"},
      {"the manifest changed",
       [&] {
         serve(second);
         fs::copy_file(unsigned_manifest, served / kManifestFileName, fs::copy_options::overwrite_existing);
       },
       1, "The bank server's manifest is not the one its signed index lists"},
      {"the index changed",
       [&] {
         serve(second);
         std::string text = read_file(served / kBankIndexFileName);
         text.replace(text.find("\"version\": 2"), 12, "\"version\": 9");
         write_file(served / kBankIndexFileName, text);
       },
       1, "does not verify with the trusted key"},
      {"no signature", serve_second_without({kBankIndexSignatureFileName}), 1, "The bank server has no signature"},
      {"no index", serve_second_without({kBankIndexFileName}), 1, "The bank server has no bank index"},
      // A folder at the index's name: nginx answers with a redirect, which
      // is no answer that the bank has no index.
      {"the index not handed out",
       [&] {
         serve(second);
         fs::remove(served / kBankIndexFileName);
         fs::create_directory(served / kBankIndexFileName);
       },
       1, "Could not fetch \"qev-preset-bank-index.json\" from the bank server (", "has no bank index"},
      {"no manifest beside a good index", serve_second_without({kManifestFileName}), 1, "Empty or invalid manifest."},
      {"neither index nor manifest", serve_second_without({kBankIndexFileName, kManifestFileName}), 1,
       "The bank server has no bank index", "manifest"},
      {"signed by another key",
       [&] {
         serve(second);
         const fs::path other = dir.path() / "keys" / "other.pem";
         run_command({"openssl", "genpkey", "-algorithm", "ed25519", "-out", other.string()});
         ::chmod(other.c_str(), 0600);
         fs::remove_all(dir.path() / "resigned");
         fs::create_directories(dir.path() / "resigned");
         fs::copy(served, dir.path() / "resigned" / "preset-bank", fs::copy_options::recursive);
         const ToolRun resigned = run_tool({"sign", "-c", (authoring / "config.json").string(), "-i",
                                            (dir.path() / "resigned" / "preset-bank").string(), "--key", other.string()},
                                           in_folder(dir.path()));
         EXPECT_EQ(resigned.exit_code, 0) << resigned.err;
         serve(dir.path() / "resigned" / "preset-bank");
       },
       1, "is signed with another key than the trusted key"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    c.attack();
    const fs::path device = dir.path() / "devices" / c.what;
    const ToolRun run = download(device);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(c.line), std::string::npos) << run.out << run.err;
    if (!c.absent.empty()) {
      EXPECT_EQ((run.out + run.err).find(c.absent), std::string::npos) << run.out << run.err;
    }
    // Nothing of a refused bank is installed, and of a bank with a bad
    // bundle only the good ones.
    const auto installed = snapshot_tree(device / "speaker-presets");
    EXPECT_EQ(installed.size(), c.exit_code == 1 ? 0u : 2u);
    for (const auto& [path, content] : installed) {
      EXPECT_EQ(content.find("old A"), std::string::npos) << path << ": an older preset was installed";
    }
  }
}

TEST_F(DownloadTrustTest, AnOlderSignedBankAfterANewerOneIsRefused) {
  const fs::path first = dir.path() / "first";
  publish(first);
  write_preset(authoring / "sources", "Reef A", "new A");
  ASSERT_TRUE(create_and_sign());
  publish();
  const fs::path device = dir.path() / "device";
  ASSERT_EQ(download(device).exit_code, 0);
  EXPECT_EQ(accepted_version(device, server->url()), 2u);

  // Version 1 comes back whole with its genuine signature, so nothing but the version recorded in
  // the output folder can refuse it.
  fs::remove_all(served);
  fs::copy(first, served, fs::copy_options::recursive);
  const ToolRun rolled_back = download(device);
  EXPECT_EQ(rolled_back.exit_code, 1) << rolled_back.out << rolled_back.err;
  EXPECT_NE(rolled_back.err.find("offers an older bank than this output folder has installed (version 1 < 2)"),
            std::string::npos)
      << rolled_back.err;
  // The refused run must leave the newer preset in place.
  EXPECT_NE(read_file(device / "speaker-presets" / "RKT - Reef" / "Reef A.json").find("new A"), std::string::npos);
  // A fresh device folder takes the older bank: it has seen nothing newer.
  EXPECT_EQ(download(dir.path() / "fresh").exit_code, 0);
}

TEST_F(DownloadTrustTest, AnIndexPastItsExpiryIsRefused) {
  const ToolRun resigned = run_tool(
      {"sign", "-c", (authoring / "config.json").string(), "-i", bank.string(), "--key", key.string(), "--valid-days", "1"},
      in_folder(dir.path()));
  ASSERT_EQ(resigned.exit_code, 0) << resigned.err;
  publish();
  // Shows that the same index is accepted while it is valid, so the refusal below is due to the
  // clock alone.
  ASSERT_EQ(download(dir.path() / "today").exit_code, 0);

  // The clock moved two days on, by libfaketime (scripts/setup.sh installs it).
  const char* const kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
  ASSERT_TRUE(fs::exists(kFaketime)) << "libfaketime is not installed: run scripts/setup.sh";
  ToolOptions later = in_folder(dir.path());
  later.env["LD_PRELOAD"] = std::string(kFaketime);
  later.env["FAKETIME"] = std::string("+2d");
  if (kAddressSanitizer) {
    // AddressSanitizer refuses to start when its runtime is not the first
    // library loaded; libfaketime in front of it does it no harm.
    const char* options = std::getenv("ASAN_OPTIONS");
    // Options are separated by colons, and those already set are kept: "a=1" becomes
    // "a=1:verify_asan_link_order=0", while an unset or empty variable gives the new option alone.
    later.env["ASAN_OPTIONS"] =
        std::string(options != nullptr && *options != '\0' ? std::string(options) + ":" : "") +
        "verify_asan_link_order=0";
  }
  // Calls the tool directly because download() has no way to pass the changed environment, which
  // applies to this one run only.
  const ToolRun run =
      run_tool({"download", "-c", (client / "config.json").string(), "-o", (dir.path() / "later").string()}, later);
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("The bank server's index expired on "), std::string::npos) << run.err;
}

TEST_F(DownloadTrustTest, ListShowsTheServersBankWithoutFetchingABundle) {
  const ToolRun listed = run_tool({"list", "-c", (client / "config.json").string()}, in_folder(dir.path()));
  ASSERT_EQ(listed.exit_code, 0) << listed.out << listed.err;
  EXPECT_NE(listed.out.find("\"Reef A\"  "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("\"Reef B\"  "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("Bank version 1, signed "), std::string::npos) << listed.out;
  EXPECT_FALSE(server->logged(".qevspk")) << server->access_log();

  // An index the server does not hand out (nginx redirects from a folder)
  // is no bank without an index.
  fs::remove(served / kBankIndexFileName);
  fs::create_directory(served / kBankIndexFileName);
  const ToolRun unfetched = run_tool({"list", "-c", (client / "config.json").string()}, in_folder(dir.path()));
  EXPECT_EQ(unfetched.exit_code, 0) << unfetched.out << unfetched.err;
  EXPECT_NE(unfetched.out.find("The bank index \"qev-preset-bank-index.json\" could not be fetched from the bank "
                               "server (status 301)."),
            std::string::npos)
      << unfetched.out;
  EXPECT_EQ(unfetched.out.find("not signed"), std::string::npos) << unfetched.out;
}

}  // namespace
