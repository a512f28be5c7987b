#include <gtest/gtest.h>

#include "cloud/test_servers.h"
#include "core/test_support.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

void write_preset(const fs::path& folder, const std::string& name, const std::string& model) {
  write_file(folder / (name + ".json"),
             R"({ "preset_name": ")" + name +
                 R"(", "speaker_brand": "RKT", "speaker_family": "Reef", "speaker_model": ")" + model +
                 R"(", "num_channels": 2, "file_names": [")" + name + R"( low.bin", ")" + name + R"( high.bin"] })");
  write_file(folder / (name + " low.bin"), encrypt_with_openssl("{\"channel\": \"low of " + name + "\"}"));
  write_file(folder / (name + " high.bin"), encrypt_with_openssl("{\"channel\": \"high of " + name + "\"}"));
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

  ToolRun download(const fs::path& output, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"download", "-c", (dir.path() / "client" / "config.json").string(), "-o",
                                  output.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_tool(args, in_folder(dir.path()));
  }
};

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
