#include "cloud/transfer_batch.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/bank_urls.h"
#include "cloud/test_servers.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// The reason of `result` as the bank client logs it; "done" when it is done.
std::string reason(const DownloadResult& result) { return result ? "done" : describe(result.error()); }

}  // namespace

// One batch against nginx: every file ends in its own outcome, whatever the
// others come to, each is told once as it ends, and the last progress
// counts every file and the bytes received.
TEST(TransferBatchTest, EachFileOfABatchEndsInItsOwnOutcome) {
  struct Case {
    const char* file;              // in the bank; empty: none there
    std::string content;
    std::uint64_t max_bytes;
    const char* destination;       // in the download folder
    const char* error;             // the start of its text; empty: stored
    DownloadFailure::Kind kind;    // when not stored
  };
  using Kind = DownloadFailure::Kind;
  const Case cases[] = {
      {"A.qevspk", std::string(3000, 'a'), kMaxBundleBytes, "A.qevspk", "", {}},
      {"Missing.qevspk", "", kMaxBundleBytes, "Missing.qevspk", "status 404", Kind::status},
      {"Big.qevspk", std::string(5000, 'b'), 4999, "Big.qevspk", "the body is larger than 4999 bytes", Kind::too_large},
      {"B.qevspk", "bb", kMaxBundleBytes, "B.qevspk", "", {}},
      {"Exact.qevspk", std::string(100, 'e'), 100, "Exact.qevspk", "", {}},
      {"C.qevspk", "c", kMaxBundleBytes, "absent/C.qevspk", "cannot write ", Kind::cannot_write},
      {"D.qevspk", std::string(70000, 'd'), kMaxBundleBytes, "D.qevspk", "", {}},
  };
  TempDir bank;
  TempDir out;
  std::vector<DownloadRequest> requests;
  std::uint64_t stored_bytes = 0;
  for (const Case& c : cases) {
    if (std::string(c.error) != "status 404") {
      write_file(bank.path() / c.file, c.content);
    }
    if (std::string(c.error).empty()) {
      stored_bytes += c.content.size();
    }
    requests.emplace_back("", (out.path() / c.destination).string(), c.max_bytes);
  }
  NginxServer server(bank.path());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    requests[i].url = bank_file_url(server.url(), cases[i].file);
  }
  // Big is fetched only once A has ended.
  requests[2].after = 0;

  TransferSettings settings;
  settings.concurrency = 3;
  std::vector<std::size_t> ended;
  BatchProgress last;
  const DoneCallback on_done = [&](std::size_t index, const DownloadResult&) { ended.push_back(index); };
  const ProgressCallback on_progress = [&](const BatchProgress& now) { last = now; };
  TransferBatch batch(requests, settings, on_done, on_progress);
  const std::vector<DownloadResult> results = batch.run();

  ASSERT_EQ(results.size(), std::size(cases));
  for (std::size_t i = 0; i < results.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.file);
    const fs::path destination = out.path() / c.destination;
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(results[i].ok()) << reason(results[i]);
      EXPECT_EQ(read_file(destination), c.content);
    } else {
      ASSERT_FALSE(results[i].ok());
      EXPECT_EQ(results[i].error().kind, c.kind);
      EXPECT_EQ(reason(results[i]).rfind(c.error, 0), 0u) << reason(results[i]);
      EXPECT_FALSE(fs::exists(destination)) << "no partial or error body stays";
    }
  }
  std::vector<std::size_t> each_once = ended;
  std::sort(each_once.begin(), each_once.end());
  EXPECT_EQ(each_once, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_LT(std::find(ended.begin(), ended.end(), 0) - ended.begin(),
            std::find(ended.begin(), ended.end(), 2) - ended.begin())
      << "a request that must follow another starts only once that one has ended";
  EXPECT_EQ(last.files_done, std::size(cases));
  EXPECT_EQ(last.files_total, std::size(cases));
  // Every body received counts, the 404 page among them.
  EXPECT_GE(last.bytes, stored_bytes);
  EXPECT_LT(last.bytes, stored_bytes + 4096);
  EXPECT_TRUE(server.logged("GET /qev/preset-bank/Missing.qevspk")) << server.access_log();
}
