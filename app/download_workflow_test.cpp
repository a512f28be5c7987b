#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "cloud/test_servers.h"
#include "core/run_files.h"
#include "core/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

void write_preset(const fs::path& folder, const std::string& name, const std::string& model,
                  const std::string& pass_phrase = QEV_DEFAULT_PASSPHRASE) {
  write_file(folder / (name + ".json"),
             R"({ "preset_name": ")" + name +
                 R"(", "speaker_brand": "RKT", "speaker_family": "Reef", "speaker_model": ")" + model +
                 R"(", "num_channels": 2, "file_names": [")" + name + R"( low.bin", ")" + name + R"( high.bin"] })");
  write_file(folder / (name + " low.bin"), encrypt_with_openssl("{\"channel\": \"low of " + name + "\"}", pass_phrase));
  write_file(folder / (name + " high.bin"),
             encrypt_with_openssl("{\"channel\": \"high of " + name + "\"}", pass_phrase));
}

// A preset bank made by the tool's own create mode, served by nginx, and a
// config.json naming that server.
class DownloadWorkflowTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path bank = dir.path() / "authoring" / "preset-bank";
  std::unique_ptr<NginxServer> server;

  void SetUp() override {
    const fs::path sources = dir.path() / "sources";
    write_preset(sources, "Reef 12 Wide", "Reef 12");
    write_preset(sources, "Reef8", "Reef 8");
    fs::create_directories(bank);
    const ToolRun created = run_tool({"create", "-c", (dir.path() / "authoring" / "config.json").string(), "-o",
                                      bank.string(), "-i", sources.string()},
                                     in_folder(dir.path()));
    ASSERT_EQ(created.exit_code, 0) << created.out << created.err;
    ASSERT_TRUE(fs::exists(bank / "qev-preset-bank-manifest.bin"));
    server = std::make_unique<NginxServer>(bank);
    write_file(dir.path() / "client" / "config.json", "{ cloud_hosts: [{ url: \"" + server->url() + "\" }] }");
  }

  // Adds to the bank a preset (model "Reef 8") whose files are encrypted
  // under another pass phrase than the client's: packed by a create that
  // has that pass phrase, since create checks with its own.
  void add_undecryptable_preset(const std::string& name) {
    const fs::path sources = dir.path() / "more sources";
    write_preset(sources, name, "Reef 8", "not the pass phrase");
    ToolOptions other_phrase = in_folder(dir.path());
    other_phrase.env["QEV_PRESET_PASSPHRASE"] = std::string("not the pass phrase");
    const ToolRun created = run_tool({"create", "-c", (dir.path() / "authoring" / "config.json").string(), "-o",
                                      bank.string(), "-i", sources.string()},
                                     other_phrase);
    ASSERT_EQ(created.exit_code, 0) << created.out << created.err;
  }

  ToolRun download(const fs::path& output, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"download", "-c", (dir.path() / "client" / "config.json").string(), "-o",
                                  output.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_tool(args, in_folder(dir.path()));
  }

  // The bank served again, with the bundle `file_name` answered by `held`
  // (the bundle's bytes, held back for as long as `held` is held).
  void serve_holding_back(ScriptedServer& held, const std::string& file_name) {
    server = std::make_unique<NginxServer>(bank, false, std::nullopt,
                                           std::vector<std::pair<std::string, std::string>>{
                                               {"/qev/preset-bank/" + file_name, held.url()}});
    write_file(dir.path() / "client" / "config.json", "{ cloud_hosts: [{ url: \"" + server->url() + "\" }] }");
  }

  // Every file under the working folder's logs, one after the other.
  std::string logs() const {
    std::string text;
    for (const auto& [name, content] : snapshot_tree(dir.path() / "logs")) {
      text += content;
    }
    return text;
  }
};

// How often `part` is in `text`.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// A response of status 200 with `body`.
std::string ok_response(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

TEST_F(DownloadWorkflowTest, ConvertsTheServedBankLikeConvertDoes) {
  write_file(dir.path() / "temp_downloads", "a leftover plain file");
  const ToolRun downloaded = download(dir.path() / "downloaded", {"--timestamp", "--input", "ignored"});
  ASSERT_EQ(downloaded.exit_code, 0) << downloaded.out << downloaded.err;
  EXPECT_NE(downloaded.out.find("Downloading: Reef 12 Wide\n"), std::string::npos);
  EXPECT_NE(downloaded.out.find("Downloading: Reef8\n"), std::string::npos);
  EXPECT_LT(downloaded.out.find("Downloading: Reef 12 Wide"), downloaded.out.find("Downloading: Reef8"))
      << "manifest order";
  EXPECT_EQ(downloaded.out.substr(downloaded.out.size() - 7), "\nDone.\n");
  EXPECT_FALSE(fs::exists(dir.path() / "temp_downloads"));
  EXPECT_TRUE(server->logged("GET /qev/preset-bank/Reef%2012%20Wide.qevspk")) << server->access_log();

  const ToolRun converted = run_tool({"convert", "-c", (dir.path() / "client" / "config.json").string(), "-i",
                                      bank.string(), "-o", (dir.path() / "converted").string()},
                                     in_folder(dir.path()));
  ASSERT_EQ(converted.exit_code, 0) << converted.err;
  const auto downloaded_tree = snapshot_tree(dir.path() / "downloaded" / "speaker-presets");
  EXPECT_EQ(downloaded_tree, snapshot_tree(dir.path() / "converted" / "speaker-presets"));
  EXPECT_EQ(downloaded_tree.at("RKT - Reef/Reef 12 Wide low.json"), "{\"channel\": \"low of Reef 12 Wide\"}");
  EXPECT_EQ(downloaded_tree.size(), 8u);
  EXPECT_TRUE(fs::exists(dir.path() / "downloaded" / "timestamp.txt"));
}

// A bank published without the presets that failed must not look complete
// to the script that ran the download.
TEST_F(DownloadWorkflowTest, AMissingBundleIsSkippedWhileTheOthersConvertAndTheRunSaysSo) {
  fs::remove(bank / "Reef8.qevspk");
  const ToolRun run = download(dir.path() / "out");
  ASSERT_EQ(run.exit_code, 2) << run.out << run.err;
  EXPECT_EQ(run.out.substr(run.out.size() - 7), "\nDone.\n");
  EXPECT_EQ(run.err, "1 of 2 bundles were not downloaded and converted; see the messages above\n");
  EXPECT_NE(run.out.find("Error downloading preset from: " + server->url() + "/qev/preset-bank/Reef8.qevspk to "),
            std::string::npos)
      << run.out;
  const auto tree = snapshot_tree(dir.path() / "out" / "speaker-presets");
  EXPECT_EQ(tree.size(), 4u);
  EXPECT_TRUE(tree.count("RKT - Reef/Reef 12 Wide high.rqspkr"));
  EXPECT_FALSE(fs::exists(dir.path() / "temp_downloads"));
}

TEST_F(DownloadWorkflowTest, AMissingManifestEndsTheRunWithTheErrorReport) {
  fs::remove(bank / "qev-preset-bank-manifest.bin");
  const ToolRun run = download(dir.path() / "out");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("An error occurred: Empty or invalid manifest.\n"), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("\nPress Enter to exit.\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir.path() / "temp_downloads"));
  EXPECT_FALSE(fs::exists(dir.path() / "out" / "speaker-presets"));
}

// libcurl and its dependencies are opened by the first download only, so
// create and convert start without them.
TEST_F(DownloadWorkflowTest, LibcurlIsLoadedOnlyWhenADownloadNeedsIt) {
  fs::create_directories(dir.path() / "empty");
  ToolOptions traced = in_folder(dir.path());
  traced.env["LD_DEBUG"] = "libs";
  const ToolRun converted = run_tool({"convert", "-c", (dir.path() / "client" / "config.json").string(), "-i",
                                      (dir.path() / "empty").string(), "-o", (dir.path() / "converted").string()},
                                     traced);
  ASSERT_EQ(converted.exit_code, 0) << converted.err;
  ASSERT_NE(converted.err.find("libcrypto"), std::string::npos) << "the loader trace is missing";
  EXPECT_EQ(converted.err.find("libcurl"), std::string::npos);

  const ToolRun downloaded = run_tool(
      {"download", "-c", (dir.path() / "client" / "config.json").string(), "-o", (dir.path() / "downloaded").string()},
      traced);
  ASSERT_EQ(downloaded.exit_code, 0) << downloaded.out;
  EXPECT_NE(downloaded.err.find("libcurl.so"), std::string::npos);
}

TEST_F(DownloadWorkflowTest, AnUnloadableLibcurlIsReportedAndNothingIsFetched) {
  write_file(dir.path() / "broken-libs" / "libcurl.so.4", "not a shared library");
  ToolOptions options = in_folder(dir.path());
  options.env["LD_LIBRARY_PATH"] = (dir.path() / "broken-libs").string();
  const ToolRun broken = run_tool(
      {"download", "-c", (dir.path() / "client" / "config.json").string(), "-o", (dir.path() / "out").string()},
      options);
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_NE(broken.out.find("Could not load libcurl.so.4 ("), std::string::npos) << broken.out;
  EXPECT_NE(broken.err.find("An error occurred: Empty or invalid manifest.\n"), std::string::npos) << broken.err;
  EXPECT_EQ(server->access_log().find("GET "), std::string::npos) << "nothing may be requested";
}

// Runs side by side share "temp_downloads" but never touch each other's
// folder in it; what a killed run left is removed.
TEST_F(DownloadWorkflowTest, ARunKeepsToItsOwnTemporaryFolder) {
  fs::create_directories(dir.path() / "temp_downloads");
  const fs::path live = make_run_folder(dir.path() / "temp_downloads", "run");  // this test process's
  write_file(live / "Reef8.qevspk", "in flight");
  const fs::path killed = dir.path() / "temp_downloads" /
                          ("run.qev-tmp-" + run_tag().substr(0, 12) + "-" + std::to_string(ended_process_id()) + "-1f");
  write_file(killed / "Old.qevspk", "left behind");

  const ToolRun run = download(dir.path() / "out");
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(snapshot_tree(dir.path() / "out" / "speaker-presets").size(), 8u);
  EXPECT_EQ(read_file(live / "Reef8.qevspk"), "in flight");
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "temp_downloads"), fs::directory_iterator()), 1);
}

TEST_F(DownloadWorkflowTest, TwoDownloadsInOneWorkingFolderBothConvertEverything) {
  ToolRun first;
  ToolRun second;
  std::thread other([&] { second = download(dir.path() / "second"); });
  first = download(dir.path() / "first");
  other.join();
  for (const ToolRun* run : {&first, &second}) {
    EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
  }
  EXPECT_EQ(snapshot_tree(dir.path() / "first" / "speaker-presets").size(), 8u);
  EXPECT_EQ(snapshot_tree(dir.path() / "second" / "speaker-presets").size(), 8u);
  EXPECT_FALSE(fs::exists(dir.path() / "temp_downloads"));
}

// A link at "temp_downloads" is removed as itself: what it points to stays.
TEST_F(DownloadWorkflowTest, ALinkAtTheTemporaryFolderIsNotFollowed) {
  write_file(dir.path() / "elsewhere" / "keep.txt", "the user's");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "temp_downloads");
  const ToolRun run = download(dir.path() / "out");
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(snapshot_tree(dir.path() / "elsewhere"), (std::map<std::string, std::string>{{"keep.txt", "the user's"}}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "temp_downloads")));
}

// Removing the temporary folder would remove such an output folder.
TEST_F(DownloadWorkflowTest, AnOutputFolderInTheTemporaryFolderIsRefusedBeforeAnyRequest) {
  fs::create_directories(dir.path() / "temp_downloads");
  fs::create_directory_symlink(dir.path() / "temp_downloads", dir.path() / "link");
  for (const char* output : {"temp_downloads", "temp_downloads/x", "out/../temp_downloads/y", "link/z"}) {
    SCOPED_TRACE(output);
    const ToolRun run = download(output);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(
        occurrences(run.err, "Refusing output folder \"" + std::string(output) + "\": it lies in the temporary folder"),
        1u)
        << run.out << run.err;
  }
  EXPECT_EQ(server->access_log().find("GET "), std::string::npos) << "nothing may be requested";
  EXPECT_TRUE(fs::exists(dir.path() / "temp_downloads"));

  // The working folder as the output folder holds the temporary folder:
  // that is the usual case.
  const ToolRun here = download(".");
  ASSERT_EQ(here.exit_code, 0) << here.out << here.err;
  EXPECT_EQ(snapshot_tree(dir.path() / "speaker-presets").size(), 8u);
}

TEST_F(DownloadWorkflowTest, CredentialsInTheBankUrlAreNeitherPrintedNorLogged) {
  const std::string address = server->url().substr(std::string("http://").size());
  write_file(dir.path() / "client" / "config.json",
             "{ cloud_hosts: [{ url: \"http://bankuser:S3cretPW@" + address +
                 "\" }], loggers: [{ name: \"FBW\", level: \"trace\", on_console: true }] }");
  fs::remove(bank / "Reef8.qevspk");
  const ToolRun run = download(dir.path() / "out");
  EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
  EXPECT_NE(run.out.find("Download of http://***@" + address + "/qev/preset-bank/Reef8.qevspk failed: status 404"),
            std::string::npos)
      << run.out;
  const std::string log = logs();
  EXPECT_NE(log.find("http://***@" + address), std::string::npos) << log;
  for (const std::string& text : {run.out, run.err, log}) {
    EXPECT_EQ(text.find("S3cretPW"), std::string::npos) << text;
  }
}

TEST_F(DownloadWorkflowTest, ACaFileThatIsAPipeEndsTheRunBeforeAnyRequest) {
  ASSERT_EQ(::mkfifo((dir.path() / "client" / "ca.pem").c_str(), 0600), 0);
  write_file(dir.path() / "client" / "config.json",
             "{ cloud_hosts: [{ url: \"" + server->url() + "\", ca_file: \"ca.pem\" }] }");
  const ToolRun run = download(dir.path() / "out");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(occurrences(run.err, "The CA file \"" + (dir.path() / "client" / "ca.pem").string() +
                                     "\" cannot be used: not a regular file."),
            1u)
      << run.out << run.err;
  EXPECT_EQ(server->access_log().find("GET "), std::string::npos) << "nothing may be requested";
  EXPECT_FALSE(fs::exists(dir.path() / "temp_downloads"));
}

// An error that ends the run reaches standard error once, whether the
// configured loggers write to the console or not, and the log file keeps it.
TEST_F(DownloadWorkflowTest, ARunEndingErrorIsOnTheErrorStreamOnceWhateverTheLoggersSay) {
  ASSERT_EQ(::mkfifo((dir.path() / "client" / "ca.pem").c_str(), 0600), 0);
  fs::create_directories(dir.path() / "temp_downloads");
  const std::string ca_line =
      "The CA file \"" + (dir.path() / "client" / "ca.pem").string() + "\" cannot be used: not a regular file.";
  const std::string refused_line = "Refusing output folder \"temp_downloads/x\": it lies in the temporary folder";
  const struct {
    const char* loggers;
    bool logged;  // the log files keep the line
  } kLoggers[] = {
      {"", false},
      {", loggers: [{ name: \"FBW\", level: \"warning\" }, { name: \"GENERAL\", level: \"warning\" }]", true},
      {", loggers: [{ name: \"FBW\", level: \"warning\", on_console: true },"
       " { name: \"GENERAL\", level: \"error\", on_console: true }]",
       true},
      {", loggers: [{ name: \"FBW\", level: \"off\" }, { name: \"GENERAL\", level: \"off\" }]", false},
  };
  for (const auto& loggers : kLoggers) {
    for (const bool bad_ca_file : {true, false}) {
      SCOPED_TRACE(std::string(loggers.loggers) + (bad_ca_file ? " (CA file)" : " (output folder)"));
      fs::remove_all(dir.path() / "logs");
      write_file(dir.path() / "client" / "config.json", "{ cloud_hosts: [{ url: \"" + server->url() + "\"" +
                                                            (bad_ca_file ? ", ca_file: \"ca.pem\"" : "") + " }]" +
                                                            loggers.loggers + " }");
      const ToolRun run = download(bad_ca_file ? dir.path() / "out" : fs::path("temp_downloads/x"));
      const std::string& line = bad_ca_file ? ca_line : refused_line;
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(occurrences(run.err, line), 1u) << run.err;
      EXPECT_EQ(occurrences(run.out, line), 0u) << run.out;
      EXPECT_NE(run.out.find("Press Enter to exit."), std::string::npos);
      EXPECT_EQ(occurrences(logs(), line), loggers.logged ? 1u : 0u) << logs();
    }
  }
  EXPECT_EQ(server->access_log().find("GET "), std::string::npos) << "nothing may be requested";
}

TEST_F(DownloadWorkflowTest, APresetThatDoesNotDecryptEndsTheRunWithoutLeavingTheTemporaryFolder) {
  ASSERT_NO_FATAL_FAILURE(add_undecryptable_preset("Reef8 Other"));
  const ToolRun run = download(dir.path() / "out");
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  // Either file (a wrong pass phrase passes the padding check for one salt
  // in 256), named before the error report.
  EXPECT_EQ(run.err.find("Bundle \"Reef8 Other.qevspk\": its preset file \"Reef8 Other "), 0u) << run.err;
  EXPECT_NE(run.err.find(".bin\" does not decrypt with the pass phrase setting QEV_PRESET_PASSPHRASE.\nAn error occurred: "),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(dir.path() / "temp_downloads"));
}

// Presets taken out with remove leave a bank whose every entry downloads.
TEST_F(DownloadWorkflowTest, ABankAfterRemoveDownloadsWithoutA404) {
  const std::string config = (dir.path() / "authoring" / "config.json").string();
  for (const std::string name : {"Reef8", "Reef 12 Wide"}) {
    SCOPED_TRACE(name);
    const ToolRun removed = run_tool({"remove", "-c", config, "-o", bank.string(), name}, in_folder(dir.path()));
    ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;

    const ToolRun run = download(dir.path() / ("out " + name));
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    // No bundle is asked for that is not there (the bank has no index
    // either, which is asked for first).
    const std::regex bundle_not_found(R"(\.qevspk HTTP/[0-9.]+" 404)");
    EXPECT_FALSE(std::regex_search(server->access_log(), bundle_not_found)) << server->access_log();
    EXPECT_EQ(run.out.find("Downloading: " + name + "\n"), std::string::npos);
  }
}

// Bundles are converted while the others are still in flight: with the
// last bundle in name order held back by the server, the earlier one's files
// are there already. The lines read as if conversion followed the download.
TEST_F(DownloadWorkflowTest, EarlierBundlesAreConvertedWhileTheLastIsStillInFlight) {
  ScriptedServer last(ok_response(read_file(bank / "Reef8.qevspk")));
  last.hold();
  serve_holding_back(last, "Reef8.qevspk");
  ToolRun run;
  std::thread tool([&] { run = download(dir.path() / "downloaded"); });
  const fs::path earlier = dir.path() / "downloaded" / "speaker-presets" / "RKT - Reef";
  const bool converted_while_held = comes_true([&] {
    return fs::exists(earlier / "Reef 12 Wide low.json") && fs::exists(earlier / "Reef 12 Wide high.json");
  });
  // Its request passes through nginx and may come in just after that.
  const bool last_requested = comes_true([&] { return !last.requests().empty(); });
  const bool last_converted_while_held = fs::exists(earlier / "Reef8 low.rqspkr");
  last.release();
  tool.join();
  EXPECT_TRUE(converted_while_held);
  EXPECT_TRUE(last_requested);
  EXPECT_FALSE(last_converted_while_held);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

  const ToolRun converted = run_tool({"convert", "-c", (dir.path() / "client" / "config.json").string(), "-i",
                                      bank.string(), "-o", (dir.path() / "converted").string()},
                                     in_folder(dir.path()));
  ASSERT_EQ(converted.exit_code, 0) << converted.err;
  // From the first line of each run's own on (a warning about the
  // configuration comes before).
  const auto from = [](const std::string& text, const char* line) { return text.substr(text.find(line)); };
  EXPECT_EQ(from(run.out, "Downloading: "),
            "Downloading: Reef 12 Wide\nDownloading: Reef8\n" + from(converted.out, "Processing: "));
  EXPECT_EQ(snapshot_tree(dir.path() / "downloaded" / "speaker-presets"),
            snapshot_tree(dir.path() / "converted" / "speaker-presets"));
}

// A preset that does not decrypt ends the run at once: the bundle still in
// flight is abandoned and nothing more is written. The console reads as if
// the conversion had followed the download: every bundle fetched gets its
// "Downloading:" line, the one stopped in flight none, and then come the
// conversion's lines, its log lines among them, as convert prints them.
TEST_F(DownloadWorkflowTest, APresetThatDoesNotDecryptStopsTheTransfersInFlight) {
  ASSERT_NO_FATAL_FAILURE(add_undecryptable_preset("Reef6"));
  ScriptedServer last(ok_response(read_file(bank / "Reef8.qevspk")));
  last.hold();
  serve_holding_back(last, "Reef8.qevspk");

  ToolRun run;
  std::atomic<bool> ended{false};
  std::thread tool([&] {
    run = download(dir.path() / "out");
    ended = true;
  });
  const bool ended_while_held = comes_true([&] { return ended.load(); });
  last.release();
  tool.join();
  EXPECT_TRUE(ended_while_held) << "the held transfer was not stopped";
  EXPECT_FALSE(last.requests().empty());
  EXPECT_EQ(run.exit_code, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("An error occurred: Failed to finalize decryption."), std::string::npos) << run.err;
  EXPECT_NE(run.out.find("Processing: \"Reef6.qevspk\"\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Reef8.qevspk"), std::string::npos) << run.out;
  const auto tree = snapshot_tree(dir.path() / "out" / "speaker-presets");
  EXPECT_EQ(tree.size(), 4u);
  EXPECT_TRUE(tree.count("RKT - Reef/Reef 12 Wide low.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "temp_downloads"));

  const ToolRun converted = run_tool({"convert", "-c", (dir.path() / "client" / "config.json").string(), "-i",
                                      bank.string(), "-o", (dir.path() / "converted").string()},
                                     in_folder(dir.path()));
  ASSERT_EQ(converted.exit_code, 1) << converted.out << converted.err;
  // From the first line of each run's own on, with the log lines' times
  // and the thread numbers of OpenSSL's error lines blanked.
  const auto from = [](const std::string& text, const char* line) {
    const std::regex time("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}");
    const std::regex thread("[0-9A-F]{8,16}:error:");
    const std::string own = text.substr(std::min(text.find(line), text.size()));
    return std::regex_replace(std::regex_replace(own, time, "<time>"), thread, "<thread>:error:");
  };
  EXPECT_NE(converted.out.find("(FBW) PresetDecryptor::decrypt - ERROR: "), std::string::npos) << converted.out;
  EXPECT_EQ(from(run.out, "Downloading: "),
            "Downloading: Reef 12 Wide\nDownloading: Reef6\n" + from(converted.out, "Processing: "));
  EXPECT_EQ(run.err, converted.err);
}

// A manifest that lists no preset (the last one removed) ends as a convert
// of a folder without bundles does.
TEST_F(DownloadWorkflowTest, AnEmptyBankSaysThatNoBundleWasFound) {
  const std::string config = (dir.path() / "authoring" / "config.json").string();
  for (const std::string name : {"Reef8", "Reef 12 Wide"}) {
    const ToolRun removed = run_tool({"remove", "-c", config, "-o", bank.string(), name}, in_folder(dir.path()));
    ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  }
  const ToolRun run = download(dir.path() / "out");
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_TRUE(std::regex_search(run.out, std::regex("\nNo \\.qevspk files found in: \"temp_downloads/"
                                                    "run\\.qev-tmp-[0-9a-f]{12}-[0-9]+-[0-9a-f]{16}\"\n\nDone\\.\n$")))
      << run.out;
  EXPECT_EQ(run.out.find("Downloading: "), std::string::npos);
}

// Interrupted while a bundle is still in flight, a run ends by the signal
// after printing the lines of what it converted into the output folder,
// and leaves no "temp_downloads" behind.
TEST_F(DownloadWorkflowTest, AnInterruptedRunTellsWhatItConvertedAndLeavesNoTemporaryFolder) {
  ScriptedServer last(ok_response(read_file(bank / "Reef8.qevspk")));
  last.hold();  // for both runs: the second one's request waits behind the first's
  serve_holding_back(last, "Reef8.qevspk");
  for (const int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    const fs::path output = dir.path() / ("out " + std::to_string(signal_number));
    ToolOptions options = in_folder(dir.path());
    options.out_file = dir.path() / "console.txt";
    const int tool = start_tool(
        {"download", "-c", (dir.path() / "client" / "config.json").string(), "-o", output.string()}, options);
    const fs::path earlier = output / "speaker-presets" / "RKT - Reef";
    const bool converted = comes_true([&] { return fs::exists(earlier / "Reef 12 Wide high.json"); });
    ::kill(tool, signal_number);
    int status = 0;
    ASSERT_EQ(::waitpid(tool, &status, 0), tool);
    ASSERT_TRUE(converted);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;

    const std::string out = read_file(dir.path() / "console.txt");
    EXPECT_NE(out.find("\nProcessing: \"Reef 12 Wide.qevspk\"\n"), std::string::npos) << out;
    const auto tree = snapshot_tree(output / "speaker-presets");
    EXPECT_EQ(tree.size(), 4u);
    for (const auto& [file, bytes] : tree) {
      EXPECT_NE(out.find("\n  -> speaker-presets/" + file + "\n"), std::string::npos) << file << "\n" << out;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "temp_downloads")));
  }
}

// A link to the temporary folder is refused as the output folder also while
// that folder does not exist (its state between runs) or is a link that
// the run replaces by the folder.
TEST_F(DownloadWorkflowTest, ALinkToTheTemporaryFolderIsRefusedWhetherOrNotItExists) {
  fs::create_symlink("temp_downloads", dir.path() / "relative link");
  fs::create_symlink(dir.path() / "temp_downloads", dir.path() / "absolute link");
  fs::create_symlink("relative link", dir.path() / "link to a link");
  fs::create_directories(dir.path() / "real");
  fs::create_symlink("../temp_downloads/x", dir.path() / "real" / "link up");
  const auto refused = [&](const std::string& output) {
    SCOPED_TRACE(output);
    const ToolRun run = download(output);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(occurrences(run.err, "Refusing output folder \"" + output + "\": it lies in the temporary folder"), 1u)
        << run.out << run.err;
  };
  for (const char* output : {"relative link", "absolute link", "link to a link", "relative link/sub",
                             "absolute link/a/b", "real/link up", "real/link up/y"}) {
    refused(output);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "temp_downloads")));
  }
  // A link at the temporary folder's name is replaced by the folder.
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "temp_downloads");
  refused("relative link");
  EXPECT_EQ(server->access_log().find("GET "), std::string::npos) << "nothing may be requested";

  // A folder whose name only begins like the temporary folder's is no part
  // of it.
  fs::create_directories(dir.path() / "temp_downloads.old");
  fs::create_symlink("temp_downloads.old", dir.path() / "lookalike link");
  const ToolRun lookalike = download("lookalike link");
  ASSERT_EQ(lookalike.exit_code, 0) << lookalike.out << lookalike.err;
  EXPECT_EQ(snapshot_tree(dir.path() / "temp_downloads.old" / "speaker-presets").size(), 8u);
}
