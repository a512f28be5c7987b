#include <algorithm>
#include <chrono>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cloud/bank_client.h"
#include "cloud/http_download.h"
#include "cloud/test_servers.h"
#include "core/bank_index.h"
#include "core/bank_signing.h"
#include "core/bank_names.h"
#include "core/flatbuffers_wrapper.h"
#include "core/run_files.h"
#include "qev-presets_generated.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

std::string manifest_bytes(const std::vector<std::pair<std::string, std::uint64_t>>& entries) {
  tolvek::qev::SpeakerPresetManifestT manifest;
  manifest.version_timestamp = 77;
  for (const auto& [name, stamp] : entries) {
    auto entry = std::make_unique<tolvek::qev::SpeakerPresetVersionT>();
    entry->preset_name = name;
    entry->version_timestamp = stamp;
    manifest.speaker_presets.push_back(std::move(entry));
  }
  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(tolvek::qev::SpeakerPresetManifest::Pack(builder, &manifest));
  return std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
}

// A client made from a context whose configuration names `hosts` as cloud
// hosts; the process's temporary folder is a scratch folder of the test, so
// that nothing left behind there goes unnoticed.
class DownloadTest : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir tmp;
  ScopedCwd cwd{dir.path()};
  ScopedEnv tmpdir{"TMPDIR", tmp.path().string()};

  // True when no manifest download folder is left in the temporary folder.
  bool no_manifest_folder_left() const {
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
      if (entry.path().filename().string().rfind("qev-manifest", 0) == 0) return false;
    }
    return true;
  }

  // A relative `ca_file` is taken from the test's folder, which holds
  // config.json; the preset bank folder is "bank" in it.
  BankClient client_for(const std::vector<std::string>& hosts,
                        std::size_t concurrency = kDefaultDownloadConcurrency) {
    std::string list;
    for (const auto& host : hosts) list += (list.empty() ? "" : ", ") + host;
    write_file(dir.path() / "config.json", "{ cloud_hosts: [" + list + "] }");
    // The context is gone before the client is used: the client keeps what
    // it read from the configuration.
    ContextFolders folders;
    folders.config_folder = dir.path().string();
    const FlatBuffersWrapper context(folders, false);
    return BankClient(context.config, BankSettings{dir.path().string(), (dir.path() / "bank").string(), concurrency});
  }
};

}  // namespace

TEST_F(DownloadTest, WithoutAUsableHostNothingIsRequested) {
  // No configuration at all, no cloud host, a host without a URL.
  const std::optional<std::vector<std::string>> cases[] = {std::nullopt, std::vector<std::string>{},
                                                           std::vector<std::string>{"{ username: \"only\" }"}};
  for (const auto& hosts : cases) {
    SCOPED_TRACE(hosts ? std::to_string(hosts->size()) + " hosts" : "no configuration");
    BankClient client = hosts ? client_for(*hosts) : BankClient(nullptr, BankSettings{});
    EXPECT_FALSE(client.has_host());
    LogCapture log("FBW");
    EXPECT_EQ(client.download_manifest(), nullptr);
    EXPECT_FALSE(client.download_preset_bundle("X", dir.path().string()));
    const std::string warning = "warning No QEV cloud host configured. Can't download preset bank.";
    EXPECT_EQ(log.lines(), (std::vector<std::string>{warning, warning}));
  }
  EXPECT_TRUE(no_manifest_folder_left());
}

TEST_F(DownloadTest, OnlyTheFirstHostIsTried) {
  ScriptedServer second("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx");
  const std::string dead = "http://127.0.0.1:" + std::to_string(free_loopback_port());
  auto client = client_for({"{ url: \"" + dead + "\" }", "{ url: \"" + second.url() + "\" }"});
  LogCapture log("FBW");
  EXPECT_EQ(client.download_manifest(), nullptr);
  EXPECT_TRUE(second.requests().empty());
  const std::string url = dead + "/qev/preset-bank/qev-preset-bank-manifest.bin";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"error Download of " + url + " failed: Couldn't connect to server",
                                                   "error Error downloading manifest file from: " + url}));
  EXPECT_TRUE(no_manifest_folder_left());
}

TEST_F(DownloadTest, ManifestComesBackAsItsObjectForm) {
  TempDir bank;
  write_file(bank.path() / "qev-preset-bank-manifest.bin", manifest_bytes({{"X", 5}, {"Y", 6}}));
  NginxServer server(bank.path());
  auto client = client_for({"{ url: \"" + server.url() + "\" }"});
  // What a killed run left in the temporary folder goes; a live run's stays.
  const fs::path killed =
      tmp.path() / ("qev-manifest.qev-tmp-" + run_tag().substr(0, 12) + "-" + std::to_string(ended_process_id()) + "-1f");
  write_file(killed / "qev-preset-bank-manifest.bin", "partial");
  const fs::path live = make_run_folder(tmp.path(), "qev-manifest");
  const auto manifest = client.download_manifest();
  EXPECT_FALSE(fs::exists(killed));
  ASSERT_TRUE(fs::exists(live));
  fs::remove(live);
  ASSERT_NE(manifest, nullptr);
  ASSERT_EQ(manifest->speaker_presets.size(), 2u);
  EXPECT_EQ(manifest->speaker_presets[0]->preset_name, "X");
  EXPECT_EQ(manifest->speaker_presets[1]->version_timestamp, 6u);
  EXPECT_EQ(manifest->version_timestamp, 77u);
  EXPECT_TRUE(no_manifest_folder_left());
  EXPECT_FALSE(fs::exists(dir.path() / "bank")) << "the preset bank folder is not touched";
}

TEST_F(DownloadTest, TheHostsCaFileIsFoundBesideConfigJson) {
  fs::create_directories(dir.path() / "certificates");
  const TlsFiles server_files = make_test_ca(dir.path() / "certificates");
  TempDir bank;
  write_file(bank.path() / "qev-preset-bank-manifest.bin", manifest_bytes({{"X", 5}}));
  NginxServer server(bank.path(), /*tls=*/true, server_files);
  ScopedCwd elsewhere(tmp.path());  // not the folder of config.json
  for (const char* ca_file : {"certificates/ca.pem", ""}) {
    SCOPED_TRACE(ca_file);
    auto client = client_for({"{ url: \"" + server.url() + "\", ca_file: \"" + ca_file + "\" }"});
    EXPECT_EQ(client.download_manifest() != nullptr, *ca_file != '\0');
  }
}

TEST_F(DownloadTest, ACaFileThatIsNoSmallRegularFileIsRefusedBeforeAnyRequest) {
  ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.pem").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder.pem");
  write_file(dir.path() / "big.pem", "");
  fs::resize_file(dir.path() / "big.pem", kMaxCaFileBytes + 1);
  const std::pair<std::string, std::string> cases[] = {
      {"fifo.pem", "not a regular file"},
      {"folder.pem", "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {"missing.pem", "No such file or directory"},
      {"big.pem", "16777217 bytes, more than the 16777216 a CA file may have"},
  };
  for (const auto& [ca_file, reason] : cases) {
    SCOPED_TRACE(ca_file);
    auto client = client_for({"{ url: \"" + server.url() + "\", ca_file: \"" + ca_file + "\" }"});
    LogCapture log("FBW");
    EXPECT_FALSE(client.ca_file_is_usable());
    EXPECT_EQ(client.download_manifest(), nullptr);
    EXPECT_FALSE(client.download_preset_bundle("X", dir.path().string()));
    const std::string path = ca_file[0] == '/' ? ca_file : (dir.path() / ca_file).string();
    const std::string line = "error The CA file \"" + path + "\" cannot be used: " + reason + ".";
    EXPECT_EQ(log.lines(), (std::vector<std::string>{line, line, line}));
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadTest, UrlsAreLoggedWithoutCredentialsWhichAreStillSent) {
  ScriptedServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  const std::string address = server.url().substr(std::string("http://").size());
  auto client = client_for({"{ url: \"http://bankuser:S3cretPW@" + address + "\" }"});
  LogCapture log("FBW");
  EXPECT_EQ(client.download_manifest(), nullptr);
  EXPECT_FALSE(client.download_preset_bundle("X", dir.path().string()));
  EXPECT_EQ(log.text().find("S3cretPW"), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find("bankuser"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("Download of http://***@" + address + "/qev/preset-bank/X.qevspk failed: status 404"),
            std::string::npos)
      << log.text();
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_NE(server.requests()[1].find("Authorization: Basic YmFua3VzZXI6UzNjcmV0UFc="), std::string::npos);
}

// Also when each bundle is checked against a bank index: its check reads
// the file back, a descriptor the batch does not count.
TEST_F(DownloadTest, WithoutEnoughFileDescriptorsABatchGoesOnWithFewerTransfers) {
  TempDir bank;
  std::vector<std::string> names;
  BankIndex index;
  for (int i = 0; i < 100; ++i) {
    names.push_back("P" + std::to_string(i));
    const std::string bytes(20000, static_cast<char>('a' + i % 26));
    write_file(bank.path() / (names.back() + ".qevspk"), bytes);
    index.bundles.push_back({names.back() + ".qevspk", bytes.size(), sha256_hex(bytes)});
  }
  std::sort(index.bundles.begin(), index.bundles.end(),
            [](const IndexedFile& a, const IndexedFile& b) { return a.name < b.name; });
  NginxServer server(bank.path());
  auto client = client_for({"{ url: \"" + server.url() + "\" }"}, 8);

  for (const bool checked : {false, true}) {
    SCOPED_TRACE(checked ? "checked against an index" : "unchecked");
    const fs::path out = dir.path() / (checked ? "checked" : "unchecked");
    fs::create_directories(out);
    // In a child process whose descriptors run out after eight more: enough
    // for three transfers at once (a file and a socket each, beside the two
    // that the batch itself takes), not for eight.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      // Loads libcurl and its TLS library, and makes every kind of object
      // the batch will make: UndefinedBehaviorSanitizer's type check looks
      // at memory through a pipe, which it cannot make once descriptors
      // have run out, so each type must be known to it before.
      BatchControl warm_up;
      warm_up.index = checked ? &index : nullptr;
      client.download_preset_bundles({names[0]}, out.string(), {}, {}, warm_up);
      std::set<int> open;
      for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        open.insert(std::stoi(entry.path().filename().string()));
      }
      rlim_t limit = 0;
      for (int free = 0; free < 8; ++limit) {
        free += open.count(static_cast<int>(limit)) == 0 ? 1 : 0;
      }
      const rlimit limits{limit, limit};
      ::setrlimit(RLIMIT_NOFILE, &limits);
      const std::vector<bool> stored = client.download_preset_bundles(names, out.string(), {}, {}, warm_up);
      ::_exit(static_cast<int>(std::count(stored.begin(), stored.end(), false)));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bundles not stored";
    for (const auto& name : names) {
      EXPECT_EQ(fs::file_size(out / (name + ".qevspk")), 20000u) << name;
    }
  }
}

TEST_F(DownloadTest, CorruptOrMissingManifestGivesNone) {
  TempDir bank;
  NginxServer server(bank.path());
  auto client = client_for({"{ url: \"" + server.url() + "\" }"});
  {
    LogCapture log("FBW");
    EXPECT_EQ(client.download_manifest(), nullptr);
    EXPECT_NE(log.text().find("Error downloading manifest file from: " + server.url()), std::string::npos);
  }
  write_file(bank.path() / "qev-preset-bank-manifest.bin", "not a manifest at all");
  {
    LogCapture log("FBW");
    EXPECT_EQ(client.download_manifest(), nullptr);
    EXPECT_NE(log.text().find("Error verifying manifest file: "), std::string::npos) << log.text();
  }
  EXPECT_TRUE(no_manifest_folder_left());
}

TEST_F(DownloadTest, BundlesAreStoredUnderTheirNames) {
  TempDir bank;
  write_file(bank.path() / "Reef 12.qevspk", "bundle bytes");
  NginxServer server(bank.path());
  auto client = client_for({"{ url: \"" + server.url() + "\" }"});
  const fs::path target = dir.path() / "target";
  fs::create_directory(target);

  ASSERT_TRUE(client.download_preset_bundle("Reef 12", target.string()));
  EXPECT_EQ(read_file(target / "Reef 12.qevspk"), "bundle bytes");
  EXPECT_TRUE(server.logged("GET /qev/preset-bank/Reef%2012.qevspk")) << server.access_log();

  // Without a destination the preset bank folder is used.
  fs::create_directory(dir.path() / "bank");
  ASSERT_TRUE(client.download_preset_bundle("Reef 12"));
  EXPECT_TRUE(fs::exists(dir.path() / "bank" / "Reef 12.qevspk"));

  LogCapture log("FBW");
  const std::string missing_folder = (dir.path() / "absent" / "Reef 12.qevspk").string();
  EXPECT_FALSE(client.download_preset_bundle("Reef 12", (dir.path() / "absent").string()));
  EXPECT_FALSE(client.download_preset_bundle("Gone", target.string()));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::string url = server.url() + "/qev/preset-bank/Reef%2012.qevspk";
  EXPECT_EQ(lines[0], "error Download of " + url + " failed: cannot write " + missing_folder + ": No such file or directory");
  EXPECT_EQ(lines[1], "error Error downloading preset from: " + url + " to " + missing_folder);
  EXPECT_EQ(lines[2], "error Download of " + server.url() + "/qev/preset-bank/Gone.qevspk failed: status 404");
  EXPECT_EQ(lines[3].rfind("error Error downloading preset from: ", 0), 0u);
  EXPECT_FALSE(fs::exists(target / "Gone.qevspk"));
}

TEST_F(DownloadTest, NamesThatAreNoPlainFileNamesAreRefused) {
  ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx");
  auto client = client_for({"{ url: \"" + server.url() + "\" }"});
  const fs::path target = dir.path() / "target";
  fs::create_directory(target);
  for (const char* name : {"../escape", "a/b", "..", "", "a\\b"}) {
    LogCapture log("FBW");
    EXPECT_FALSE(client.download_preset_bundle(name, target.string())) << name;
    EXPECT_NE(log.text().find("error Refusing to download preset"), std::string::npos);
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(fs::is_empty(target));
  EXPECT_FALSE(fs::exists(dir.path() / "escape.qevspk"));
}

namespace {

// The connection numbers and protocols of the requests in an access log.
std::pair<std::set<std::string>, std::set<std::string>> connections_and_protocols(const std::string& log) {
  std::set<std::string> connections;
  std::set<std::string> protocols;
  std::istringstream lines(log);
  for (std::string connection, protocol, rest; lines >> connection >> protocol && std::getline(lines, rest);) {
    connections.insert(connection);
    protocols.insert(protocol);
  }
  return {connections, protocols};
}

}  // namespace

TEST_F(DownloadTest, ABatchSharesItsConnectionsAndReportsInListOrder) {
  TempDir bank;
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) {
    names.push_back("Preset " + std::to_string(100 + i));
    write_file(bank.path() / (names.back() + ".qevspk"), "bundle of " + names.back());
  }
  fs::remove(bank.path() / "Preset 103.qevspk");  // 404
  names[5] = "../Preset 105";                     // refused, never requested
  names[9] = names[8];                            // fetched once, stored for both
  NginxServer server(bank.path());
  auto client = client_for({"{ url: \"" + server.url() + "\" }"}, 4);
  ASSERT_EQ(client.concurrency(), 4u);
  fs::create_directories(dir.path() / "out");

  LogCapture log("FBW");
  std::vector<std::size_t> order;
  std::vector<std::size_t> log_lines_before;  // per bundle, when it was reported
  const std::vector<bool> stored =
      client.download_preset_bundles(names, (dir.path() / "out").string(), [&](std::size_t index) {
        order.push_back(index);
        log_lines_before.push_back(log.lines().size());
      });

  std::vector<std::size_t> list_order(names.size());
  std::iota(list_order.begin(), list_order.end(), 0);
  EXPECT_EQ(order, list_order);
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const bool expected = i != 3 && i != 5;
    EXPECT_EQ(stored[i], expected);
    EXPECT_EQ(fs::exists(dir.path() / "out" / (names[i] + ".qevspk")), expected);
    if (expected) {
      EXPECT_EQ(read_file(dir.path() / "out" / (names[i] + ".qevspk")), "bundle of " + names[i]);
    }
  }
  // The lines of a failure follow its own bundle.
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(log_lines_before[3], 0u);
  EXPECT_EQ(lines[0], "error Download of " + server.url() + "/qev/preset-bank/Preset%20103.qevspk failed: status 404");
  EXPECT_EQ(lines[1].rfind("error Error downloading preset from: ", 0), 0u);
  EXPECT_EQ(log_lines_before[4], 2u);
  EXPECT_EQ(log_lines_before[5], 2u);
  EXPECT_EQ(lines[2], "error Refusing to download preset \"../Preset 105\": its name is not a plain file name.");
  EXPECT_EQ(log_lines_before[6], 3u);

  ASSERT_TRUE(server.logged("Preset%20129"));
  const auto [connections, protocols] = connections_and_protocols(server.access_log());
  EXPECT_LE(connections.size(), 4u) << "connections are reused, at most four at once";
  EXPECT_EQ(protocols, std::set<std::string>{"HTTP/1.1"});
  const std::string log_text = server.access_log();
  EXPECT_EQ(log_text.find("Preset%20105"), std::string::npos);
  EXPECT_EQ(log_text.find("Preset%20108"), log_text.rfind("Preset%20108")) << "one request for a name listed twice";
}

// The manifest's connection carries the bundles: over HTTP/1.1 one transfer
// at a time needs no other connection, and over TLS the bundles go as
// HTTP/2 streams of that one connection.
TEST_F(DownloadTest, TheManifestAndItsBundlesGoOverOneConnection) {
  fs::create_directories(dir.path() / "certificates");
  const TlsFiles server_files = make_test_ca(dir.path() / "certificates");
  TempDir bank;
  std::vector<std::string> names;
  std::vector<std::pair<std::string, std::uint64_t>> entries;
  for (int i = 0; i < 20; ++i) {
    names.push_back("P" + std::to_string(i));
    entries.emplace_back(names.back(), i);
    write_file(bank.path() / (names.back() + ".qevspk"), std::string(5000, static_cast<char>('a' + i)));
  }
  write_file(bank.path() / kManifestFileName, manifest_bytes(entries));
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "HTTP/2 over TLS" : "HTTP/1.1, one at a time");
    NginxServer server(bank.path(), tls, server_files);
    auto client = tls ? client_for({"{ url: \"" + server.url() + "\", ca_file: \"certificates/ca.pem\" }"})
                      : client_for({"{ url: \"" + server.url() + "\" }"}, 1);
    const fs::path out = dir.path() / (tls ? "out-tls" : "out");
    fs::create_directories(out);

    const auto manifest = client.download_manifest();
    ASSERT_NE(manifest, nullptr);
    ASSERT_EQ(manifest->speaker_presets.size(), 20u);
    const std::vector<bool> stored = client.download_preset_bundles(names, out.string(), {});

    EXPECT_EQ(std::count(stored.begin(), stored.end(), true), 20);
    EXPECT_EQ(read_file(out / "P7.qevspk"), std::string(5000, 'h'));
    ASSERT_TRUE(server.logged("P19"));
    const auto [connections, protocols] = connections_and_protocols(server.access_log());
    EXPECT_EQ(connections.size(), 1u) << server.access_log();
    EXPECT_EQ(protocols, std::set<std::string>{tls ? "HTTP/2.0" : "HTTP/1.1"});
  }
}

// Names that differ only in letter case or Unicode normal form are one
// file on Windows and macOS: such bundles are fetched one after the other,
// in the byte order of their file names (the later one is what a convert
// of the folder keeps), while the other bundles go side by side with them.
TEST_F(DownloadTest, NamesThatAreOneFileWhereCaseIsIgnoredAreFetchedOneAfterTheOther) {
  TempDir bank;
  struct Pair {
    std::string first;  // in byte order
    std::string second;
  };
  const Pair pairs[] = {{"Reef", "reef"}, {"Cafe\xcc\x81", "Caf\xc3\xa9"}};
  // The later name of each pair comes first in the manifest.
  std::vector<std::string> names{"reef", "Caf\xc3\xa9"};
  for (int i = 0; i < 6; ++i) {
    names.push_back("Other " + std::to_string(i));
  }
  names.insert(names.end(), {"Reef", "Cafe\xcc\x81"});
  for (const std::string& name : names) {
    write_file(bank.path() / (name + ".qevspk"), "bundle of " + name);
  }
  PythonHttpServer server(bank.path());
  for (const Pair& pair : pairs) {
    server.hold(pair.first + ".qevspk");
  }
  auto client = client_for({"{ url: \"" + server.url() + "\" }"}, 16);
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  std::vector<bool> stored;
  std::thread batch([&] { stored = client.download_preset_bundles(names, out.string(), {}); });

  const auto seen = [](const std::vector<std::string>& files, const std::string& name) {
    return std::find(files.begin(), files.end(), name + ".qevspk") != files.end();
  };
  // The others answered, and the first of each pair in flight.
  const bool others_answered = comes_true([&] {
    const std::vector<std::string> answered = server.answered();
    const std::vector<std::string> requested = server.requested();
    return std::all_of(names.begin() + 2, names.end() - 2,
                       [&](const std::string& name) { return seen(answered, name); }) &&
           std::all_of(std::begin(pairs), std::end(pairs),
                       [&](const Pair& pair) { return seen(requested, pair.first); });
  });
  const std::vector<std::string> requested_while_held = server.requested();
  for (const Pair& pair : pairs) {
    server.release(pair.first + ".qevspk");
  }
  batch.join();

  EXPECT_TRUE(others_answered) << testing::PrintToString(server.events());
  const std::vector<std::string> events = server.events();
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(pair.second);
    EXPECT_EQ(std::count(requested_while_held.begin(), requested_while_held.end(), pair.second + ".qevspk"), 0)
        << "requested while the other was in flight";
    const auto at = [&](const std::string& event) { return std::find(events.begin(), events.end(), event); };
    EXPECT_NE(at("requested " + pair.first + ".qevspk"), events.end()) << testing::PrintToString(events);
    EXPECT_LT(at("requested " + pair.first + ".qevspk"), at("requested " + pair.second + ".qevspk"))
        << testing::PrintToString(events);
  }
  EXPECT_EQ(std::count(stored.begin(), stored.end(), true), static_cast<long>(names.size()));
  for (const std::string& name : names) {
    EXPECT_EQ(read_file(out / (name + ".qevspk")), "bundle of " + name);
  }
}
