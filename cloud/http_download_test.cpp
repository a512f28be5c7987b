#include "cloud/http_download.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/bank_urls.h"
#include "cloud/test_servers.h"
#include "core/bank_signing.h"

using namespace testing_support;
namespace fs = std::filesystem;

TEST(BankUrlTest, DisplayedUrlsHaveNoUserOrPassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://bankuser:S3cretPW@127.0.0.1:8080/qev/x", "http://***@127.0.0.1:8080/qev/x"},
      {"https://bankuser@h/x?q=1", "https://***@h/x?q=1"},
      {"h:S3cretPW@host/x", "http://***@host/x"},
      {"http://h/x?mail=a@b", "http://h/x?mail=a@b"},
      {"http://h/x", "http://h/x"},
      // Not a URL that libcurl reads: everything before the last "@" goes.
      {"http://us er:S3cretPW@h o st/x", "http://***@h o st/x"},
  };
  for (const auto& [url, shown] : cases) {
    EXPECT_EQ(display_url(url), shown) << url;
  }
}

namespace {

// The reason of `result` as the bank client logs it; "done" when it is done.
std::string reason(const DownloadResult& result) { return result ? "done" : describe(result.error()); }

std::string response(const std::string& status_line, const std::string& body, const std::string& extra = "") {
  return status_line + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
         "Connection: close\r\n\r\n" + body;
}

}  // namespace

TEST(DownloadFileTest, OnlyStatus200KeepsTheFile) {
  struct Case {
    const char* name;
    std::string raw;
    bool ok;
  };
  const Case cases[] = {
      {"200", response("HTTP/1.1 200 OK", "payload"), true},
      {"HTTP/2 status line", response("HTTP/2 200", "payload"), true},
      {"100 then 200", "HTTP/1.1 100 Continue\r\n\r\n" + response("HTTP/1.1 200 OK", "payload"), true},
      {"404 with a page", response("HTTP/1.1 404 Not Found", "<html>missing</html>"), false},
      {"301 not followed", response("HTTP/1.1 301 Moved", "", "Location: /elsewhere\r\n"), false},
      {"302 not followed", response("HTTP/1.1 302 Found", "", "Location: /elsewhere\r\n"), false},
      {"204", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", false},
      {"206", response("HTTP/1.1 206 Partial Content", "pay"), false},
      // Only the status line counts, not header lines that look like one.
      {"404 with an HTTP header saying 200",
       response("HTTP/1.1 404 Not Found", "<html>missing</html>", "X-HTTP-Status: 200 OK\r\n"), false},
      {"500 with an HTTP trailer saying 200",
       "HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "7\r\npayload\r\n0\r\nX-HTTP-Status: 200 OK\r\n\r\n",
       false},
      {"200 with a Warning header", response("HTTP/1.1 200 OK", "payload", "Warning: 199 - \"HTTP cache\"\r\n"), true},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.raw);
    const fs::path destination = dir.path() / "file.bin";
    write_file(destination, "older content that must go");
    EXPECT_EQ(download_file(server.url() + "/qev/preset-bank/file.bin", destination.string()).ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(read_file(destination), "payload");
    } else {
      EXPECT_FALSE(fs::exists(destination));
    }
    EXPECT_EQ(server.requests().size(), 1u) << "redirects are not followed";
  }
}

TEST(DownloadFileTest, StalledTransfersAreAbandoned) {
  TempDir dir;
  ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst bytes", /*stall=*/true);
  TransferSettings settings;
  settings.rate_grace_seconds = 1;
  const DownloadResult result =
      download_files({DownloadRequest{server.url() + "/f", (dir.path() / "f").string()}}, settings).front();
  EXPECT_EQ(reason(result).rfind("too slow: 11 bytes in ", 0), 0u) << reason(result);
  EXPECT_FALSE(fs::exists(dir.path() / "f"));
}

TEST(DownloadFileTest, SchemesOtherThanHttpAreRefusedWithoutAConnection) {
  TempDir dir;
  write_file(dir.path() / "local.txt", "a local file");
  for (const char* scheme : {"gopher", "ftp", "dict", "file"}) {
    SCOPED_TRACE(scheme);
    ScriptedServer server(response("HTTP/1.1 200 OK", "payload"));
    const std::string url =
        std::string(scheme) + (std::string(scheme) == "file" ? "://" + (dir.path() / "local.txt").string()
                                                             : server.url().substr(4) + "/qev/preset-bank/file.bin");
    const fs::path destination = dir.path() / "file.bin";
    const DownloadResult result = download_file(url, destination.string());
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(reason(result), "Unsupported protocol");
    EXPECT_FALSE(fs::exists(destination));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the server would have seen it by now
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST(DownloadFileTest, BodiesOverTheLimitAreAbortedWithOrWithoutALength) {
  struct Case {
    const char* name;
    std::string raw;
    bool ok;
    const char* failure = "the body is larger than 1000 bytes";
  };
  const std::string body(1000, 'b');
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  const Case cases[] = {
      {"length at the limit", response("HTTP/1.1 200 OK", body), true},
      {"length over the limit", response("HTTP/1.1 200 OK", body + "b"), false},
      {"chunked at the limit", chunked_head + "3e8\r\n" + body + "\r\n0\r\n\r\n", true},
      {"chunked over the limit", chunked_head + "3e8\r\n" + body + "\r\n1\r\nb\r\n0\r\n\r\n", false},
      {"no length, closed after the body", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body + "b", false},
      // An error page longer than the file asked for still tells the status.
      {"a 404 with a length over the limit", response("HTTP/1.1 404 Not Found", body + "b"), false, "status 404"},
      {"a 404 without a length, over the limit", "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n" + body + "b",
       false, "status 404"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.raw);
    const fs::path destination = dir.path() / "file.bin";
    const DownloadResult result = download_file(server.url() + "/f", destination.string(), 1000);
    EXPECT_EQ(result.ok(), c.ok) << reason(result);
    if (c.ok) {
      EXPECT_EQ(read_file(destination), body);
    } else {
      EXPECT_EQ(reason(result), c.failure);
      EXPECT_FALSE(fs::exists(destination));
    }
  }
}

TEST(DownloadFileTest, TheLeastRateRuleWeighsTheTransferAgainstTheWholeBatch) {
  TransferSettings settings;  // 64 KiB/s for the batch
  settings.rate_grace_seconds = 30;
  struct Case {
    const char* name;
    detail::RateSample sample;
    bool too_slow;
  };
  const Case cases[] = {
      {"slow, within its grace time", {29.9, 0, 30, 0, 1}, false},
      {"slow alone", {31, 31 * 60000, 30, 30 * 60000, 1}, true},
      {"fast enough alone", {31, 31 * 66000, 30, 30 * 66000, 1}, false},
      {"its share of a slow batch", {60, 60 * 2100, 30, 30 * 60000, 32}, false},
      {"below its share of a slow batch", {60, 60 * 2000, 30, 30 * 60000, 32}, true},
      {"nothing from a fast batch", {300, 0, 30, 30 * 66000, 32}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::is_too_slow(c.sample, settings), c.too_slow) << c.name;
  }
  settings.min_batch_bytes_per_second = 0;
  EXPECT_FALSE(detail::is_too_slow({3600, 0, 30, 0, 1}, settings)) << "no least rate";
}

TEST(DownloadFileTest, AServerBelowTheLeastRateIsAbandonedAndOneAboveItIsNot) {
  // 20 bytes a second, with the least-rate rule lowered: 100 bytes a second after 1 s aborts, and the
  // next file is then not requested; 10 does not, and each 40 bytes arrive
  // after 2 s.
  const std::string body = "0123456789012345678901234567890123456789";
  struct Case {
    std::uint64_t least_rate;
    bool ok;
  };
  for (const Case c : {Case{100, false}, Case{10, true}}) {
    SCOPED_TRACE(c.least_rate);
    TempDir dir;
    ScriptedServer server(response("HTTP/1.1 200 OK", body + (c.ok ? "" : body + body + body + body)), false,
                          std::chrono::milliseconds(50));
    TransferSettings settings;
    settings.rate_grace_seconds = 1;
    settings.min_batch_bytes_per_second = c.least_rate;
    const fs::path destination = dir.path() / "f";
    const std::vector<DownloadResult> results = download_files(
        {{server.url() + "/f", destination.string()}, {server.url() + "/g", (dir.path() / "g").string()}}, settings);
    EXPECT_EQ(results[0].ok(), c.ok) << reason(results[0]);
    if (c.ok) {
      EXPECT_EQ(read_file(destination), body);
      EXPECT_TRUE(results[1].ok());
    } else {
      EXPECT_NE(reason(results[0]).find("too slow: "), std::string::npos) << reason(results[0]);
      EXPECT_NE(reason(results[0]).find("received less than 100 bytes a second"), std::string::npos) << reason(results[0]);
      EXPECT_FALSE(fs::exists(destination));
      EXPECT_EQ(reason(results[1]), "not started: the transfers before it were too slow");
      EXPECT_EQ(server.requests().size(), 1u);
    }
  }
}

TEST(DownloadFileTest, UnreachableServersAndUnwritableDestinationsFail) {
  TempDir dir;
  const fs::path destination = dir.path() / "f";
  write_file(destination, "old");
  const int closed_port = free_loopback_port();
  EXPECT_FALSE(download_file("http://127.0.0.1:" + std::to_string(closed_port) + "/f", destination.string()));
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_FALSE(download_file("http://host.invalid/f", destination.string()));

  ScriptedServer server(response("HTTP/1.1 200 OK", "x"));
  const std::string unwritable = (dir.path() / "missing" / "f").string();
  EXPECT_EQ(reason(download_file(server.url() + "/f", unwritable)),
            "cannot write " + unwritable + ": No such file or directory");
  EXPECT_TRUE(server.requests().empty()) << "nothing is requested when the file cannot be opened";
}

TEST(DownloadFileTest, SelfSignedCertificatesAreRefused) {
  TempDir bank;
  write_file(bank.path() / "file.bin", "secret bank");
  NginxServer server(bank.path(), /*tls=*/true);
  TempDir dir;
  EXPECT_FALSE(download_file(server.url() + "/qev/preset-bank/file.bin", (dir.path() / "f").string()));
  EXPECT_FALSE(fs::exists(dir.path() / "f"));
}

TEST(DownloadFileTest, APrivateCertificateAuthorityIsTrustedOnlyWhereNamed) {
  TempDir ca_folder;
  const TlsFiles server_files = make_test_ca(ca_folder.path());
  TempDir bank;
  write_file(bank.path() / "file.bin", "private bank");
  NginxServer server(bank.path(), /*tls=*/true, server_files);
  TempDir dir;
  const std::string url = server.url() + "/qev/preset-bank/file.bin";
  const std::string destination = (dir.path() / "f").string();

  EXPECT_FALSE(download_file(url, destination).ok()) << "the system does not know the authority";
  TempDir other_ca;
  make_test_ca(other_ca.path());
  EXPECT_FALSE(download_file(url, destination, kMaxBundleBytes, (other_ca.path() / "ca.pem").string()).ok())
      << "another authority does not vouch for the server";
  const DownloadResult trusted =
      download_file(url, destination, kMaxBundleBytes, (ca_folder.path() / "ca.pem").string());
  ASSERT_TRUE(trusted.ok()) << reason(trusted);
  EXPECT_EQ(read_file(dir.path() / "f"), "private bank");
}

// A request that names a SHA-256 keeps only a body of that digest, hashed
// as it arrives in pieces (here in chunks).
TEST(DownloadFileTest, ABodyOfAnotherSha256IsDeleted) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                              "3\r\npay\r\n4\r\nload\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string raw;
    std::string sha256;
    bool ok;
  };
  const Case cases[] = {
      {"the digest named", chunked, sha256_hex("payload"), true},
      {"no digest named", chunked, "", true},
      {"another digest", chunked, sha256_hex("payloaf"), false},
      {"the digest of a longer body", chunked, sha256_hex("payload!"), false},
      {"the digest of the first piece", chunked, sha256_hex("pay"), false},
      {"an empty body", response("HTTP/1.1 200 OK", ""), sha256_hex("payload"), false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.raw);
    const fs::path destination = dir.path() / "file.bin";
    DownloadRequest request(server.url() + "/f", destination.string());
    request.sha256 = c.sha256;
    const DownloadResult result = download_files({request}, TransferSettings{}).front();
    EXPECT_EQ(result.ok(), c.ok) << reason(result);
    if (c.ok) {
      EXPECT_EQ(read_file(destination), "payload");
    } else {
      EXPECT_EQ(result.error().kind, DownloadFailure::Kind::digest_differs);
      EXPECT_EQ(reason(result), "the body's SHA-256 is not the one expected");
      EXPECT_FALSE(fs::exists(destination));
    }
  }
}

// In a batch, each body is checked against its own digest while the others
// go on: those that match are kept, the others deleted, and each request
// is reported once, in its own place, whatever the order of the verdicts.
TEST(DownloadFileTest, EveryBodyOfABatchIsCheckedAgainstItsOwnDigest) {
  TempDir bank;
  TempDir dir;
  std::vector<DownloadRequest> requests;
  NginxServer server(bank.path());
  for (int i = 0; i < 40; ++i) {
    const std::string name = "Preset " + std::to_string(i) + ".qevspk";
    const std::string bytes(1000 + 100 * i, static_cast<char>('a' + i % 26));
    write_file(bank.path() / name, bytes);
    requests.emplace_back(bank_file_url(server.url(), name), (dir.path() / name).string());
    // Every third is listed with another body's digest.
    requests.back().sha256 = sha256_hex(i % 3 == 1 ? bytes + "x" : bytes);
  }
  TransferSettings settings;
  settings.concurrency = 8;
  std::vector<int> reported(requests.size(), 0);
  const std::vector<DownloadResult> results =
      download_files(requests, settings, [&](std::size_t index, const DownloadResult&) { ++reported[index]; });
  ASSERT_EQ(results.size(), requests.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].destination);
    EXPECT_EQ(reported[i], 1);
    if (i % 3 == 1) {
      ASSERT_FALSE(results[i].ok());
      EXPECT_EQ(results[i].error().kind, DownloadFailure::Kind::digest_differs);
      EXPECT_FALSE(fs::exists(requests[i].destination));
    } else {
      EXPECT_EQ(reason(results[i]), "done");
      EXPECT_EQ(sha256_hex(read_file(requests[i].destination)), requests[i].sha256);
    }
  }
}

// A batch told to stop ends every request, checked, being checked, in
// flight or not started, exactly once; a request that did not end done
// leaves no file. Every fourth request goes to a server that never ends its
// body, so the batch cannot end before the stop.
TEST(DownloadFileTest, AStoppedBatchEndsEveryRequestOnceAndKeepsOnlyCheckedFiles) {
  TempDir bank;
  TempDir dir;
  std::vector<DownloadRequest> requests;
  NginxServer server(bank.path());
  ScriptedServer stalling("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npart of it", true);
  for (int i = 0; i < 60; ++i) {
    const std::string name = "Preset " + std::to_string(i) + ".qevspk";
    const std::string bytes(20000, static_cast<char>('a' + i % 26));
    write_file(bank.path() / name, bytes);
    requests.emplace_back(i % 4 == 3 ? stalling.url() + "/" + std::to_string(i) : bank_file_url(server.url(), name),
                          (dir.path() / name).string());
    requests.back().sha256 = sha256_hex(bytes);
  }
  std::atomic<bool> stop{false};
  TransferSettings settings;
  settings.concurrency = 16;
  settings.stop = &stop;
  std::vector<int> reported(requests.size(), 0);
  const std::vector<DownloadResult> results = download_files(requests, settings, [&](std::size_t index, const DownloadResult&) {
    ++reported[index];
    stop = true;
  });
  std::size_t done = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].destination);
    EXPECT_EQ(reported[i], 1);
    if (results[i]) {
      ++done;
      EXPECT_NE(i % 4, 3u);
      EXPECT_EQ(sha256_hex(read_file(requests[i].destination)), requests[i].sha256);
    } else {
      EXPECT_EQ(results[i].error().kind, DownloadFailure::Kind::stopped) << reason(results[i]);
      EXPECT_FALSE(fs::exists(requests[i].destination));
    }
  }
  EXPECT_GE(done, 1u);
}

namespace {

// `bytes` compressed by the real gzip.
std::string gzipped(const std::string& bytes) {
  const ToolRun run = run_command({"gzip", "-c", "-n"}, in_folder({}, bytes));
  if (run.exit_code != 0) {
    throw std::runtime_error("gzip failed: " + run.err);
  }
  return run.out;
}

}  // namespace

// A request that accepts a compressed body says so, and gets the decoded
// bytes, weighed by its limit and digest; one that does not (a bundle)
// keeps the bytes as they came, whatever the server claims of them.
TEST(DownloadFileTest, ACompressedBodyIsDecodedOnlyWhereAskedFor) {
  const std::string text(1000, 'x');
  const std::string coded = "Content-Encoding: gzip\r\n";
  struct Case {
    const char* name;
    std::string raw;
    bool accept_compressed;
    const char* outcome;  // "done" or the reason
    std::string kept;
  };
  const Case cases[] = {
      {"gzip, asked for", response("HTTP/1.1 200 OK", gzipped(text), coded), true, "done", text},
      {"as it lies, asked for", response("HTTP/1.1 200 OK", text), true, "done", text},
      {"decoded past the limit", response("HTTP/1.1 200 OK", gzipped(text + "x"), coded), true,
       "the body is larger than 1000 bytes", ""},
      {"not gzip at all", response("HTTP/1.1 200 OK", text, coded), true, "", ""},
      {"gzip, not asked for", response("HTTP/1.1 200 OK", gzipped(text), coded), false, "done", gzipped(text)},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.raw);
    const fs::path destination = dir.path() / "index.json";
    DownloadRequest request(server.url() + "/f", destination.string(), 1000);
    request.accept_compressed = c.accept_compressed;
    if (c.kept == text) {
      request.sha256 = sha256_hex(text);
    }
    const DownloadResult result = download_files({request}, TransferSettings{}).front();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests().front().find("Accept-Encoding: ") != std::string::npos, c.accept_compressed)
        << server.requests().front();
    if (c.kept.empty()) {
      EXPECT_FALSE(result.ok());
      if (*c.outcome != '\0') {
        EXPECT_EQ(reason(result), c.outcome);
      }
      EXPECT_FALSE(fs::exists(destination));
    } else {
      EXPECT_EQ(reason(result), c.outcome);
      EXPECT_EQ(read_file(destination), c.kept);
    }
  }
}

TEST(DownloadFileTest, FetchesAFileFromNginx) {
  TempDir bank;
  const std::string bytes("\x00\x01\x02 binary \xff", 13);
  write_file(bank.path() / "A Preset.qevspk", bytes);
  NginxServer server(bank.path());
  TempDir dir;
  const fs::path destination = dir.path() / "A Preset.qevspk";
  ASSERT_TRUE(download_file(bank_file_url(server.url(), "A Preset.qevspk"), destination.string()));
  EXPECT_EQ(read_file(destination), bytes);
  EXPECT_TRUE(server.logged("GET /qev/preset-bank/A%20Preset.qevspk")) << server.access_log();

  fs::remove(destination);
  ASSERT_TRUE(download_file(bank_file_url(server.url() + "/?token=abc", "A Preset.qevspk"), destination.string()));
  EXPECT_EQ(read_file(destination), bytes);
  EXPECT_TRUE(server.logged("GET /qev/preset-bank/A%20Preset.qevspk?token=abc")) << server.access_log();
}

namespace {

bool holds_all(const std::vector<std::string>& seen, const std::vector<std::string>& files) {
  return std::all_of(files.begin(), files.end(),
                     [&](const std::string& file) { return std::count(seen.begin(), seen.end(), file) > 0; });
}

}  // namespace

// A server that closes every connection after its reply (HTTP/1.0, as
// `python3 -m http.server`) still gets as many transfers at once as the
// batch may run, and one that it holds back holds back no other.
TEST(DownloadFileTest, WithoutKeepAliveTransfersStillRunSideBySide) {
  TempDir bank;
  std::vector<std::string> files;
  for (int i = 0; i < 12; ++i) {
    files.push_back("P" + std::to_string(i) + ".qevspk");
    write_file(bank.path() / files.back(), "bundle " + files.back());
  }
  TempDir ca_folder;
  const TlsFiles tls_files = make_test_ca(ca_folder.path());
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    PythonHttpServer server(bank.path(), tls ? std::optional<TlsFiles>(tls_files) : std::nullopt);
    const std::vector<std::string> first_four(files.begin(), files.begin() + 4);
    for (const std::string& file : first_four) {
      server.hold(file);
    }
    TempDir out;
    std::vector<DownloadRequest> requests;
    for (const std::string& file : files) {
      requests.push_back({server.url() + "/qev/preset-bank/" + file, (out.path() / file).string()});
    }
    TransferSettings settings;
    settings.concurrency = 4;
    settings.ca_file = (ca_folder.path() / "ca.pem").string();
    std::vector<DownloadResult> results;
    std::thread batch([&] { results = download_files(requests, settings); });

    const bool four_at_once = comes_true([&] { return holds_all(server.requested(), first_four); });
    const std::size_t requested_while_four_held = server.requested().size();
    for (std::size_t i = 1; i < first_four.size(); ++i) {
      server.release(first_four[i]);
    }
    const std::vector<std::string> all_but_first(files.begin() + 1, files.end());
    const bool others_while_first_held = comes_true([&] { return holds_all(server.answered(), all_but_first); });
    const bool first_answered_while_held = holds_all(server.answered(), {files[0]});
    server.release(files[0]);
    batch.join();

    EXPECT_TRUE(four_at_once) << testing::PrintToString(server.events());
    EXPECT_EQ(requested_while_four_held, 4u) << "no more than the concurrency setting at once";
    EXPECT_TRUE(others_while_first_held) << testing::PrintToString(server.events());
    EXPECT_FALSE(first_answered_while_held);
    for (std::size_t i = 0; i < files.size(); ++i) {
      ASSERT_TRUE(results[i].ok()) << files[i] << ": " << reason(results[i]);
      EXPECT_EQ(read_file(out.path() / files[i]), "bundle " + files[i]);
    }
  }
}
