// download --update / --prune against a bank served by nginx, signed and
// unsigned: a keeper's week of updates, and downloads that fail midway.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/test_servers.h"
#include "convert/device_record.h"
#include "core/bank_index.h"
#include "core/bank_names.h"
#include "core/bank_trust.h"
#include "core/environment.h"
#include "core/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Each preset has a family, and so a device folder, of its own.
const std::map<std::string, std::pair<std::string, std::string>> kFamilyAndModel = {
    {"Arc", {"Reef", "Reef 8"}},       {"Bay", {"Shoal", "Shoal 10"}},    {"Cove", {"Swell", "Swell 6"}},
    {"Dune", {"Crest", "Crest 12"}},   {"Eddy", {"Current", "Current 8"}}, {"Fjord", {"Harbor", "Harbor 5"}},
    {"Gulf", {"Breaker", "Breaker 18"}}};

// The metadata and files of the preset `name` (in the device folder
// "RKT - <family>"), with the version time stamp `version`.
void write_preset(const fs::path& folder, const std::string& name, const std::vector<std::string>& channels,
                  const std::string& content, std::uint64_t version) {
  // Becomes the inside of a JSON array: for "Bay" with low and high it is "Bay low.bin", "Bay
  // high.bin", each name in its own quotes.
  std::string file_names;
  for (const std::string& channel : channels) {
    file_names += (file_names.empty() ? "\"" : ", \"") + name + " " + channel + ".bin\"";
    // The content names its channel and version, as in {"low": "v1"}, so a test can tell from a
    // device file which version was installed.
    write_file(folder / (name + " " + channel + ".bin"),
               encrypt_with_openssl("{\"" + channel + "\": \"" + content + "\"}"));
  }
  // A name that is not in kFamilyAndModel makes at() throw, so a new preset needs its row there
  // first. The channel count is taken from the same list as the file names, which keeps the two in
  // agreement.
  write_file(folder / (name + ".json"), R"({ "preset_name": ")" + name +
                                            R"(", "speaker_brand": "RKT", "speaker_family": ")" +
                                            kFamilyAndModel.at(name).first + R"(", "speaker_model": ")" +
                                            kFamilyAndModel.at(name).second + R"(", "num_channels": )" +
                                            std::to_string(channels.size()) + R"(, "file_names": [)" + file_names +
                                            R"(], "version_timestamp": )" + std::to_string(version) + " }");
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  // The search resumes one character further on, so overlapping matches count too: "aa" is found
  // twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

bool has_line(const std::string& text, const std::string& line) {
  // The line breaks on both sides demand a whole line; a plain search for "6 presets up to date"
  // would also succeed within "16 presets up to date". The break put in front lets the first line
  // of the text match.
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The parameter: whether the bank is signed and the device trusts its key.
class DownloadSyncTest : public ::testing::TestWithParam<bool> {
 protected:
  // Declared first because the paths below are built from it, and members are initialised in the
  // order of their declaration.
  TempDir dir;
  fs::path authoring = dir.path() / "authoring";
  fs::path sources = authoring / "sources";
  fs::path bank = authoring / "preset-bank";
  fs::path served = dir.path() / "served";
  fs::path key = dir.path() / "keys" / "bank-key.pem";
  fs::path device = dir.path() / "device";
  // Declared last and so destroyed first: the server is gone before the temporary folder it serves
  // from is deleted.
  std::unique_ptr<NginxServer> server;

  // The order matters: the key must exist before create() signs with it, the served folder is
  // filled before the server starts, and the client's configuration needs the URL of the running
  // server.
  void SetUp() override {
    make_bank_key(key, dir.path() / "client" / "bank.pub.pem");
    fs::create_directories(bank);
    // "Gulf" is left out, so that a test can add it later as a new preset.
    for (const char* name : {"Arc", "Bay", "Cove", "Dune", "Eddy", "Fjord"}) {
      write_preset(sources, name, {"low", "high"}, "v1", 1700000000);
    }
    create(sources);
    publish();
    server = std::make_unique<NginxServer>(served);
    // Only the signed variant names a trusted key; the unsigned one gives the URL alone.
    write_file(dir.path() / "client" / "config.json",
               "{ cloud_hosts: [{ url: \"" + server->url() + "\"" +
                   (GetParam() ? ", trusted_key: \"bank.pub.pem\"" : "") + " }] }");
  }

  std::string config() const { return (authoring / "config.json").string(); }

  // Packs `input` (a folder or one metadata file) into the bank, and signs
  // the bank when the test's bank is signed.
  void create(const fs::path& input) {
    const ToolRun created =
        run_tool({"create", "-c", config(), "-o", bank.string(), "-i", input.string()}, in_folder(dir.path()));
    // ASSERT_EQ returns from this helper only; the test is marked as failed, but its caller
    // carries on.
    ASSERT_EQ(created.exit_code, 0) << created.out << created.err;
    sign();
  }

  // Does nothing for an unsigned bank, so tests can call it without asking which variant is
  // running.
  void sign() {
    if (GetParam()) {
      const ToolRun signed_bank =
          run_tool({"sign", "-c", config(), "-i", bank.string(), "--key", key.string()}, in_folder(dir.path()));
      ASSERT_EQ(signed_bank.exit_code, 0) << signed_bank.out << signed_bank.err;
    }
  }

  // The served folder made the same as the bank's published files.
  void publish() const {
    // Emptied first, so that a bundle removed from the bank also disappears from the server
    // instead of lingering from the previous publication.
    fs::remove_all(served);
    fs::create_directories(served);
    for (const auto& entry : fs::directory_iterator(bank)) {
      const std::string name = entry.path().filename().string();
      // Anything else that lies in the bank folder is not served. The signature is copied only if
      // there is one, so the same filter does for both variants.
      if (entry.path().extension() == ".qevspk" || name == kManifestFileName || name == kBankIndexFileName ||
          name == kBankIndexSignatureFileName) {
        fs::copy_file(entry.path(), served / name);
      }
    }
  }

  // The bank's next version: "Arc" removed, "Bay" updated; published.
  void withdraw_arc_and_update_bay() {
    // No sign() is needed after the removal, because the create() that follows signs the bank in
    // its final state. Of the six presets of SetUp(), four remain untouched: Cove, Dune, Eddy and
    // Fjord.
    const ToolRun removed = run_tool({"remove", "-c", config(), "-o", bank.string(), "Arc"}, in_folder(dir.path()));
    ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
    write_preset(sources, "Bay", {"low", "high"}, "v2", 1700000100);
    create(sources / "Bay.json");
    publish();
  }

  ToolRun download(std::vector<std::string> extra) const {
    std::vector<std::string> args{"download", "-c", (dir.path() / "client" / "config.json").string(), "-o",
                                  device.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_tool(args, in_folder(dir.path()));
  }

  fs::path device_file(const std::string& name, const std::string& file) const {
    return device / "speaker-presets" / ("RKT - " + kFamilyAndModel.at(name).first) / file;
  }

  // Counts over the whole life of the server, so a test has to take the number before a run and
  // compare it with the number after.
  std::size_t bundle_requests(const std::string& name) const {
    return count_of(server->access_log(), "GET /qev/preset-bank/" + name + ".qevspk");
  }
};

}  // namespace

// Bool() yields false and true, so each test runs twice, and the function below turns the
// parameter into the last part of the test's name.
INSTANTIATE_TEST_SUITE_P(SignedAndUnsigned, DownloadSyncTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Signed" : "Unsigned";
                         });

TEST_P(DownloadSyncTest, AWeekOfUpdatesFetchesOnlyWhatChangedAndRemovesWhatWasWithdrawn) {
  const ToolRun first = download({"--update", "--prune"});
  ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
  EXPECT_TRUE(has_line(first.out, "0 presets up to date, 6 fetched")) << first.out;
  // This file is in no record, because the tool did not write it; it has to survive every prune.
  write_file(device_file("Arc", "my notes.txt"), "kept by hand");

  write_preset(sources, "Bay", {"low", "high"}, "v2", 1700000100);       // updated
  write_preset(sources, "Dune", {"woofer", "high"}, "v2", 1700000100);   // a channel renamed
  write_preset(sources, "Gulf", {"low", "high"}, "v1", 1700000100);      // added
  for (const char* changed : {"Bay", "Dune", "Gulf"}) {
    create(sources / (std::string(changed) + ".json"));
  }
  const ToolRun removed = run_tool({"remove", "-c", config(), "-o", bank.string(), "Cove"}, in_folder(dir.path()));
  ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  fs::remove(sources / "Cove.json");
  // The "remove" above was run directly and not through create(), so the bank has to be signed
  // again before it is published.
  sign();
  publish();
  // The log only grows while the server runs, so cutting off its earlier length leaves just the
  // requests of the next run.
  const std::string log_before = server->access_log();

  const ToolRun second = download({"--update", "--prune"});

  ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
  // The bank now holds six presets: Arc, Eddy and Fjord are unchanged, while Bay, Dune and Gulf
  // are new or updated. Cove is withdrawn and counts in neither number.
  EXPECT_TRUE(has_line(second.out, "3 presets up to date, 3 fetched")) << second.out;
  const std::string requests = server->access_log().substr(log_before.size());
  for (const char* unchanged : {"Arc", "Eddy", "Fjord"}) {
    EXPECT_EQ(count_of(requests, "/" + std::string(unchanged) + ".qevspk"), 0u) << unchanged << "\n" << requests;
  }
  for (const char* fetched : {"Bay", "Dune", "Gulf"}) {
    EXPECT_EQ(count_of(requests, "/" + std::string(fetched) + ".qevspk"), 1u) << fetched << "\n" << requests;
  }
  EXPECT_EQ(read_file(device_file("Bay", "Bay low.json")), "{\"low\": \"v2\"}");
  EXPECT_TRUE(fs::exists(device_file("Gulf", "Gulf high.json")));
  EXPECT_TRUE(fs::exists(device_file("Dune", "Dune woofer.rqspkr")));
  // The first two come from a renamed channel of a preset that stays, the third from a preset that
  // was withdrawn: the two reasons for which pruning removes a file.
  for (const auto& gone : {device_file("Dune", "Dune low.json"), device_file("Dune", "Dune low.rqspkr"),
                           device_file("Cove", "Cove low.json")}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  EXPECT_TRUE(has_line(second.out, "Removing: speaker-presets/RKT - Crest/Dune low.rqspkr")) << second.out;
  // Cove was the only preset of the family "Swell", so its folder is empty once its files are gone
  // and is removed with them.
  EXPECT_FALSE(fs::exists(device / "speaker-presets" / "RKT - Swell"));
  EXPECT_EQ(read_file(device_file("Arc", "my notes.txt")), "kept by hand");
  // Two channels with a .json and a .rqspkr file each make four files per preset; six presets and
  // the note make 25.
  EXPECT_EQ(snapshot_tree(device / "speaker-presets").size(), 6u * 4 + 1);

  // Nothing changed since: not one bundle is requested.
  const std::string log_before_third = server->access_log();
  const ToolRun third = download({"--update", "--prune"});
  ASSERT_EQ(third.exit_code, 0) << third.out << third.err;
  EXPECT_TRUE(has_line(third.out, "6 presets up to date, 0 fetched")) << third.out;
  EXPECT_EQ(count_of(server->access_log().substr(log_before_third.size()), ".qevspk"), 0u);
}

TEST_P(DownloadSyncTest, AHandEditedDeviceFileIsFetchedAgainAndAWithdrawnOneStays) {
  ASSERT_EQ(download({}).exit_code, 0) << "a plain run keeps the record too";
  write_file(device_file("Bay", "Bay low.json"), "{\"low\": \"tuned by hand\"}");
  // Taken after the first download, which has already requested this bundle once.
  const std::size_t bay_before = bundle_requests("Bay");

  const ToolRun update = download({"--update"});
  ASSERT_EQ(update.exit_code, 0) << update.out << update.err;
  // The bundle in the bank is still the recorded one; the edited device file alone makes the
  // preset count as not up to date.
  EXPECT_EQ(bundle_requests("Bay"), bay_before + 1);
  // An update puts the bank's version back over the edit, whereas the prune below leaves an edited
  // file of a withdrawn preset in place.
  EXPECT_EQ(read_file(device_file("Bay", "Bay low.json")), "{\"low\": \"v1\"}");

  write_file(device_file("Arc", "Arc low.json"), "{\"low\": \"tuned by hand\"}");
  ASSERT_EQ(run_tool({"remove", "-c", config(), "-o", bank.string(), "Arc"}, in_folder(dir.path())).exit_code, 0);
  sign();
  publish();
  const ToolRun prune = download({"--update", "--prune"});
  ASSERT_EQ(prune.exit_code, 0) << prune.out << prune.err;
  EXPECT_EQ(read_file(device_file("Arc", "Arc low.json")), "{\"low\": \"tuned by hand\"}");
  // The decision is made file by file: the untouched channel of the same preset is removed
  // although the edited one stays.
  EXPECT_FALSE(fs::exists(device_file("Arc", "Arc high.json")));
  EXPECT_NE(prune.err.find("Keeping \"speaker-presets/RKT - Reef/Arc low.json\": it was changed"), std::string::npos)
      << prune.err;
}

TEST_P(DownloadSyncTest, ADownloadThatFailsRemovesNothing) {
  ASSERT_EQ(download({}).exit_code, 0);
  withdraw_arc_and_update_bay();
  // Covers the installed files only, not the whole device folder, so other files the tool keeps
  // there are free to change.
  const auto before = snapshot_tree(device / "speaker-presets");

  fs::remove(served / "Bay.qevspk");  // the upload of the new Bay went wrong
  const ToolRun missing_bundle = download({"--update", "--prune"});
  // Arc is withdrawn and would be due for removal, but the bundle that could not be fetched leaves
  // the run incomplete, and so nothing is removed.
  EXPECT_EQ(missing_bundle.exit_code, 2) << missing_bundle.out << missing_bundle.err;
  EXPECT_EQ(missing_bundle.out.find("Removing:"), std::string::npos) << missing_bundle.out;
  EXPECT_EQ(snapshot_tree(device / "speaker-presets"), before);

  // The client's configuration still names the old URL, so this run cannot reach the bank at all;
  // it ends with 1, not with the 2 of a partly failed run.
  server.reset();  // the server is gone
  const ToolRun no_server = download({"--update", "--prune"});
  EXPECT_EQ(no_server.exit_code, 1) << no_server.out << no_server.err;
  EXPECT_EQ(snapshot_tree(device / "speaker-presets"), before);
}

TEST_P(DownloadSyncTest, ADryRunFetchesNoBundleAndChangesNothing) {
  ASSERT_EQ(download({}).exit_code, 0);
  withdraw_arc_and_update_bay();
  // The whole device folder this time, with the record in it: a dry run may not touch that either.
  const auto before = snapshot_tree(device);
  const std::string log_before = server->access_log();

  const ToolRun run = download({"--update", "--prune", "--dry-run"});

  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(has_line(run.out, "Would fetch: Bay")) << run.out;
  EXPECT_TRUE(has_line(run.out, "Would remove: speaker-presets/RKT - Reef/Arc low.json")) << run.out;
  // Arc is withdrawn and Bay is updated, which leaves four of the six presets up to date.
  EXPECT_TRUE(has_line(run.out, "4 presets up to date, 1 to fetch")) << run.out;
  // Requests for other files of the bank are allowed; only bundles must not be fetched.
  EXPECT_EQ(count_of(server->access_log().substr(log_before.size()), ".qevspk"), 0u);
  EXPECT_EQ(snapshot_tree(device), before);
  EXPECT_FALSE(fs::exists(dir.path() / "temp_downloads"));
}

// The files of the device folder whose names begin with `prefix`.
std::vector<fs::path> files_named(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // rfind() with position 0 can match only at the very start, which makes this a test for the
    // prefix without searching the rest of the name.
    if (entry.path().filename().string().rfind(prefix, 0) == 0) {
      found.push_back(entry.path());
    }
  }
  return found;
}

TEST_P(DownloadSyncTest, AnUpdateOfAnUnchangedSignedBankAsksForItsSignatureAlone) {
  if (!GetParam()) {
    GTEST_SKIP() << "only a signed bank tells by its signature that it is unchanged";
  }
  ASSERT_EQ(download({}).exit_code, 0);
  // The space ends the path in the logged request, so a longer file name that begins the same way
  // is not counted.
  const std::string signature_request = "GET /qev/preset-bank/" + std::string(kBankIndexSignatureFileName) + " ";
  const auto update_requests = [&](const std::string& expected_line) {
    const std::string log_before = server->access_log();
    const ToolRun run = download({"--update", "--prune"});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_TRUE(has_line(run.out, expected_line)) << run.out;
    return server->access_log().substr(log_before.size());
  };
  std::string requests = update_requests("6 presets up to date, 0 fetched");
  // One request in all, and the next line shows that it is the one for the signature.
  EXPECT_EQ(count_of(requests, "GET "), 1u) << requests;
  EXPECT_EQ(count_of(requests, signature_request), 1u) << requests;

  // Copies changed in the device folder are not believed: the run fetches
  // manifest, index and signature as a plain run does, and keeps them anew.
  for (const char* kept : {"qev-accepted-index-", "qev-accepted-manifest-"}) {
    const std::vector<fs::path> copies = files_named(device, kept);
    ASSERT_EQ(copies.size(), 1u) << kept;
    std::string bytes = read_file(copies.front());
    // Flipping a single bit keeps the size of the file, so the damage can be noticed only from its
    // content.
    bytes[bytes.size() / 2] ^= 1;
    write_file(copies.front(), bytes);
    requests = update_requests("6 presets up to date, 0 fetched");
    EXPECT_EQ(count_of(requests, "GET "), 4u) << kept << "\n" << requests;
    EXPECT_EQ(count_of(requests, "GET /qev/preset-bank/" + std::string(kManifestFileName) + " "), 1u) << requests;
    // Back to a single request: the run before replaced the damaged copy with a good one.
    requests = update_requests("6 presets up to date, 0 fetched");
    EXPECT_EQ(count_of(requests, "GET "), 1u) << kept << "\n" << requests;
  }

  // A folder where a copy goes: the run does without it, and says so.
  const std::vector<fs::path> copies = files_named(device, "qev-accepted-index-");
  ASSERT_EQ(copies.size(), 1u);
  fs::remove(copies.front());
  // A folder under the copy's name keeps a file from being written there, whatever rights the user
  // running the test has.
  fs::create_directory(copies.front());
  const ToolRun without_copy = download({"--update"});
  EXPECT_EQ(without_copy.exit_code, 0) << without_copy.out << without_copy.err;
  EXPECT_TRUE(has_line(without_copy.out, "6 presets up to date, 0 fetched")) << without_copy.out;
  EXPECT_NE(without_copy.err.find("could not be kept in \"" + path_text(copies.front()) + "\""), std::string::npos)
      << without_copy.err;
  // Clears the way again, so that the runs below can keep their copy.
  fs::remove(copies.front());

  // A new version is fetched; the older one, served again after it, is
  // refused as a plain download refuses it.
  const fs::path older = dir.path() / "older";
  // Must be taken before the bank moves on. The served folder holds no subfolders, so a copy
  // without the recursive option is complete.
  fs::copy(served, older);
  withdraw_arc_and_update_bay();
  requests = update_requests("4 presets up to date, 1 fetched");
  EXPECT_EQ(count_of(requests, "/Bay.qevspk"), 1u) << requests;
  EXPECT_FALSE(fs::exists(device_file("Arc", "Arc low.json")));
  // The folder has to go first, since fs::copy() reports an error for a file that already exists
  // at its destination.
  fs::remove_all(served);
  fs::copy(older, served);
  const ToolRun rollback = download({"--update", "--prune"});
  EXPECT_EQ(rollback.exit_code, 1) << rollback.out << rollback.err;
  EXPECT_NE(rollback.err.find("offers an older bank"), std::string::npos) << rollback.err;
  // The refused run has left the newer preset in place instead of putting the older one back.
  EXPECT_EQ(read_file(device_file("Bay", "Bay low.json")), "{\"low\": \"v2\"}");
}

TEST_P(DownloadSyncTest, AHeldLockOnTheAcceptedVersionsIsWaitedForWithALine) {
  if (!GetParam()) {
    GTEST_SKIP() << "only a trusted index's version is kept";
  }
  // No download has run yet, and the lock file needs its folder to exist.
  fs::create_directories(device);
  // The optional allows the lock to be released at a chosen moment with reset(), while the test is
  // still running.
  std::optional<FileLock> held(std::in_place, accepted_versions_lock(device), LockWait{});
  // Checked before the thread starts: a return from the test with the thread not yet joined would
  // end the whole process. For the same reason only EXPECT is used until join().
  ASSERT_TRUE(held->locked());
  ToolRun run;
  std::thread download_run([&] { run = download({"--update"}); });
  // Has to be long enough for the download to reach the lock and to report that it is waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(fs::exists(device / "speaker-presets")) << "installed before the bank's version was kept";
  // The lock is released before join(), which would otherwise wait for a run that is itself
  // waiting for this lock.
  held.reset();
  download_run.join();

  // The thread writes `run`, so it may be read only from here on, after join().
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("Waiting for \"" + path_text(accepted_versions_lock(device)) + "\", held by another run"),
            std::string::npos)
      << run.err;
  EXPECT_TRUE(has_line(run.out, "0 presets up to date, 6 fetched")) << run.out;
}
