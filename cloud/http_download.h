#pragma once
// HTTP(S) GET of one file of the preset bank into one local file.
//
// A download counts only when the server answered with status 200 (the
// status code of the last response, as libcurl reports it; header lines
// that merely mention a status count for nothing); after a transfer error
// or any other status the destination file is deleted, so no partial or
// error body stays behind. Only http and https are spoken, for the request
// and for redirects (a URL without a scheme means http); any other scheme
// is refused before a connection is made. Redirects are not followed and TLS
// peers are verified (libcurl's defaults). A body larger than the caller's
// limit is aborted as soon as the limit is passed, with or without a
// Content-Length. A server that accepts no connection within
// kConnectTimeoutSeconds is abandoned, and so is a transfer that the
// least-rate rule below finds too slow: a server that stops sending, too.
// Nothing here logs, apart from a libcurl that cannot be loaded (see
// curl_library.h); callers report failures with the reason given here.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

// Seconds to wait for a connection to the server.
inline constexpr long kConnectTimeoutSeconds = 30;
// The least rate, which bounds how long a server can hold a run while
// sending next to nothing (the size limits below then bound each transfer's
// time: the manifest's 64 MiB take at most 17 minutes at this rate alone).
// Once a transfer has run for kRateGraceSeconds, it is aborted when both
//  - the whole batch received less than kMinBatchBytesPerSecond on average
//    over the last kRateGraceSeconds, and
//  - the transfer itself received less than its share of that rate
//    (kMinBatchBytesPerSecond / transfers in flight) on average since it
//    started.
// Once a transfer has been aborted so, the transfers of the batch that have
// not started yet fail without being started: a slow server holds a batch
// of any length no longer than one round of transfers.
// The rate is the batch's, not one transfer's, because an honest slow line
// is shared by every transfer in flight: 1 Mbit/s (about 120 KiB/s of body
// bytes) keeps a batch of any size above 64 KiB/s, however unevenly the
// transfers share it, while each of 32 transfers gets only 4 KiB/s of it,
// and one of them may get nothing for a minute while the others are served.
// A transfer that gets nothing at all (a server that stops sending) is
// therefore aborted once the batch is below the least rate too: when the
// other transfers have ended, after kRateGraceSeconds at the latest. A
// minute, because a connection that lost packets on a congested line waits
// for its retransmission with a timeout that doubles each time (1, 2, 4, 8,
// 16, 32 s).
inline constexpr long kRateGraceSeconds = 60;
inline constexpr std::uint64_t kMinBatchBytesPerSecond = 64 * 1024;

// The largest manifest accepted: far above any real bank's.
inline constexpr std::uint64_t kMaxManifestBytes = 64u * 1024 * 1024;
// The largest bundle accepted: the largest FlatBuffer there can be.
inline constexpr std::uint64_t kMaxBundleBytes = 0x7FFFFFFF;

// `url` as it may be printed and logged: a user name and password in it
// are replaced by "***", whether libcurl can read the URL or not.
//   "http://user:pw@h:8080/a" => "http://***@h:8080/a"     "http://h/a" => "http://h/a"
std::string display_url(const std::string& url);

// Why a download failed, as data; describe() makes its text.
struct DownloadFailure {
  enum class Kind {
    no_libcurl,              // "libcurl could not be loaded"
    libcurl_cannot_start,    // "libcurl could not start"
    transfer_cannot_start,   // "libcurl could not start a transfer"
    protocols_unrestricted,  // "libcurl cannot be restricted to http and https"
    ca_file_refused,         // "the TLS library takes no CA file"
    cannot_write,            // "cannot write <path>[: <system reason>]"
    too_large,               // "the body is larger than <limit> bytes"
    transfer_error,          // libcurl's text of `curl_code`
    status,                  // "status <status>"
    too_slow,                // "too slow: <bytes> bytes in <seconds> s, while ..."
    not_started_too_slow,    // "not started: the transfers before it were too slow"
    libcurl_stopped,         // "libcurl stopped the transfers"
    stopped,                 // "stopped": TransferSettings::stop
    digest_differs,          // "the body's SHA-256 is not the one expected"
  };
  Kind kind = Kind::transfer_error;
  std::string path;               // cannot_write: the destination
  int system_error = 0;           // cannot_write: errno, 0 when unknown
  int curl_code = 0;              // transfer_error: libcurl's CURLcode
  long status = 0;                // status
  std::uint64_t bytes = 0;        // too_large: the limit; too_slow: bytes received
  long seconds = 0;               // too_slow: how long the transfer ran
  std::uint64_t least_rate = 0;   // too_slow: the batch's least rate, bytes a second
  // The connection could not be made for lack of file descriptors: the
  // text ends in " (<the system's text of EMFILE>)".
  bool out_of_descriptors = false;
};

// The text of `failure`, as the bank client logs it after "failed: ".
//   kind status, status 404 => "status 404"
//   kind cannot_write, path "d/f", system_error ENOENT => "cannot write d/f: No such file or directory"
std::string describe(const DownloadFailure& failure);

// What a download came to: done, or why not.
using DownloadResult = Result<void, DownloadFailure>;

// One file of a batch: `url` into `destination`, a body of at most
// `max_bytes`; with `sha256`, a body of that SHA-256.
struct DownloadRequest {
  DownloadRequest(std::string url, std::string destination, std::uint64_t max_bytes = kMaxBundleBytes)
      : url(std::move(url)), destination(std::move(destination)), max_bytes(max_bytes) {}

  std::string url;
  std::string destination;
  std::uint64_t max_bytes = kMaxBundleBytes;
  // When not empty, the SHA-256 (64 lower-case hexadecimal digits) the body
  // must have: a 200 response whose body has another digest is deleted and
  // fails as DownloadFailure::Kind::digest_differs. The file is hashed on a
  // thread of its own once its transfer has ended (it is read back from the
  // cache), while the batch goes on with the others; the request is
  // concluded with the verdict.
  std::string sha256;
  // When set, the index of another request of the batch that must have
  // ended before this one starts: two destinations that are one file where
  // letter case is ignored are never written at once. These links must form
  // no cycle.
  std::optional<std::size_t> after;
  // When set, the server may send the body compressed (any coding libcurl
  // was built with: gzip and deflate, on Linux often brotli); it is decoded
  // as it arrives, and `max_bytes` and `sha256` weigh the decoded bytes. For
  // text a server compresses well (the bank index); not for bundles, whose
  // encrypted bytes do not shrink.
  bool accept_compressed = false;
};

class TransferSession;

// What every transfer of a batch shares.
struct TransferSettings {
  // Non-empty: the PEM certificates that a TLS server's certificate is
  // checked against, in place of the system's.
  std::string ca_file;
  // Transfers in flight at once (at least one). When a transfer's file
  // cannot be opened, or its connection made, for lack of file descriptors,
  // it waits for another transfer to end, and the batch goes on with fewer
  // at once (while one alone still lacks them, it fails).
  std::size_t concurrency = 1;
  // The least-rate rule (see kRateGraceSeconds).
  long rate_grace_seconds = kRateGraceSeconds;
  std::uint64_t min_batch_bytes_per_second = kMinBatchBytesPerSecond;
  // When set and it turns true (on any thread), the batch stops within a
  // tenth of a second: the transfers in flight are aborted (their files
  // deleted) and the rest are not started; each ends as
  // DownloadFailure::Kind::stopped.
  const std::atomic<bool>* stop = nullptr;
  // When set, the batch runs in this session, on the connections that its
  // earlier batches left open; otherwise in a session of its own.
  TransferSession* session = nullptr;
};

namespace detail {

// How a transfer and its batch are doing, for the least-rate rule.
struct RateSample {
  double transfer_seconds = 0;      // since the transfer started
  std::uint64_t transfer_bytes = 0;  // body bytes it received
  double window_seconds = 0;        // the batch's recent window
  std::uint64_t window_bytes = 0;    // body bytes the batch received in it
  std::size_t in_flight = 1;        // transfers of the batch in flight
};

// Whether the least-rate rule of `settings` aborts the transfer of `sample`.
bool is_too_slow(const RateSample& sample, const TransferSettings& settings);

}  // namespace detail

// How far a batch is: files ended (either way) of all, bytes received.
struct BatchProgress {
  std::size_t files_done = 0;
  std::size_t files_total = 0;
  std::uint64_t bytes = 0;
};

using DoneCallback = std::function<void(std::size_t index, const DownloadResult& result)>;
using ProgressCallback = std::function<void(const BatchProgress& progress)>;

// Fetches every request, at most `settings.concurrency` at once, through one
// libcurl multi handle (the session's, when one is given): connections, TLS sessions, the loaded CA
// certificates and DNS answers serve the whole batch, and over TLS HTTP/2
// carries the transfers on one connection where the server offers it. Each
// transfer keeps every rule above on its own, and its body streams to its
// file. `on_done(i, result)` is called as request i ends, in the order the
// transfers end; `on_progress`, when given, about ten times a second and
// once at the end. Returns the results in request order. (A TransferBatch
// of transfer_batch.h does the work.)
std::vector<DownloadResult> download_files(const std::vector<DownloadRequest>& requests,
                                           const TransferSettings& settings, const DoneCallback& on_done = {},
                                           const ProgressCallback& on_progress = {});

// Where batches run: one libcurl multi handle that outlives each batch, so
// that the connections, TLS sessions and DNS answers a batch leaves open
// serve the next batch given the same session (a bank's manifest and then
// its bundles go over one connection). Made empty: libcurl is opened, and
// the handle made, by the first batch. Used by one thread at a time.
class TransferSession {
 public:
  TransferSession();
  ~TransferSession();
  TransferSession(const TransferSession&) = delete;
  TransferSession& operator=(const TransferSession&) = delete;

  struct Handle;  // the multi handle, once made

 private:
  friend class TransferBatch;
  std::unique_ptr<Handle> handle_;
};

// download_files of this one request (in `session`, when given).
DownloadResult download_file(const std::string& url, const std::string& destination,
                             std::uint64_t max_bytes = kMaxBundleBytes,
                             const std::string& ca_file = "", TransferSession* session = nullptr);
