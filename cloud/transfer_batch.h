#pragma once
// TransferBatch: one run of download_files (see http_download.h for the
// rules every transfer keeps). The batch holds what its transfers share:
// the results so far, the transfers in flight, the requests that wait (for
// file descriptors, or for the request they must follow), the concurrency
// it has come down to, and whether the least-rate rule has struck; its
// steps start transfers, end them and watch their rate.
//
// A batch is run once. Every request ends in its DownloadResult: a batch
// neither throws nor logs (apart from a libcurl that cannot be loaded).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/http_download.h"

struct CurlLibrary;
namespace detail {
struct Transfer;     // one request in flight
class BatchWindow;   // the bytes of the batch's recent past
class DigestCheck;   // the SHA-256 of ended transfers, on a thread of its own
}  // namespace detail

class TransferBatch {
 public:
  // `requests`, `settings` and the callbacks must outlive the batch.
  TransferBatch(const std::vector<DownloadRequest>& requests, const TransferSettings& settings,
                const DoneCallback& on_done = {}, const ProgressCallback& on_progress = {});
  ~TransferBatch();
  TransferBatch(const TransferBatch&) = delete;
  TransferBatch& operator=(const TransferBatch&) = delete;

  // Fetches every request and returns the results in request order.
  std::vector<DownloadResult> run();

 private:
  // libcurl's easy handle of a transfer (CURL*, which is void).
  using EasyHandle = void*;

  void conclude(std::size_t index, DownloadResult result);
  void put_back(std::size_t index, std::size_t in_flight);
  std::size_t take_next();
  void conclude_unstarted(const DownloadResult& result);
  void start_more();
  bool start(std::size_t index);
  void end_transfer(EasyHandle easy, int code, const std::optional<DownloadFailure>& aborted, bool lacking,
                    std::size_t in_flight);
  void end_finished_transfers();
  void conclude_checked();
  bool checks_pending() const;
  void abandon_all(int code, const DownloadResult& result);
  void end_too_slow(std::chrono::steady_clock::time_point now);
  std::uint64_t bytes_now() const;

  const std::vector<DownloadRequest>& requests_;
  const TransferSettings& settings_;
  const DoneCallback& on_done_;
  const ProgressCallback& on_progress_;
  const CurlLibrary* library_ = nullptr;
  void* multi_ = nullptr;  // the session's CURLM*
  std::unique_ptr<TransferSession> own_session_;

  std::vector<DownloadResult> results_;
  std::size_t done_ = 0;
  // The body bytes of the transfers that have ended.
  std::uint64_t bytes_done_ = 0;
  // Requests put back for lack of file descriptors, and those free to start
  // now that the request they waited for (DownloadRequest::after) has ended.
  std::vector<std::size_t> waiting_;
  std::vector<bool> concluded_;
  // Per request, those waiting for it to end.
  std::vector<std::vector<std::size_t>> followers_;
  // The next request of the list not taken yet.
  std::size_t next_ = 0;
  std::size_t concurrency_ = 1;
  std::map<EasyHandle, std::unique_ptr<detail::Transfer>> active_;
  std::unique_ptr<detail::BatchWindow> window_;
  // Made by the first transfer that ends with a body whose SHA-256 is to be
  // checked; until its verdict that transfer is out of the batch's slots
  // but not concluded.
  std::unique_ptr<detail::DigestCheck> digests_;
  // Set once the least-rate rule has aborted a transfer: the batch as a
  // whole is below the least rate, and the requests not started yet are not
  // started at all, so that a slow server holds a batch of any size no
  // longer than one round of transfers.
  bool below_least_rate_ = false;
};
