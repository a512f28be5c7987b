#include "cloud/transfer_batch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/curl_handles.h"
#include "cloud/curl_library.h"
#include "core/bank_signing.h"
#include "core/environment.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

struct CurlMultiDeleter {
  const CurlLibrary* curl;
  void operator()(CURLM* handle) const noexcept { curl->multi_cleanup(handle); }
};

}  // namespace

// Transfers are removed from the handle as they end; what stays in it
// between batches is libcurl's cache of open connections.
struct TransferSession::Handle {
  explicit Handle(const CurlLibrary* library) : multi(library->multi_init(), CurlMultiDeleter{library}) {}
  std::unique_ptr<CURLM, CurlMultiDeleter> multi;
};

TransferSession::TransferSession() = default;
TransferSession::~TransferSession() = default;

namespace {

// The body goes to `file` while it stays within `max_bytes`; a byte more
// aborts the transfer. The file is open for reading too: a body whose
// SHA-256 is to be checked is read back through it, so that the check
// takes no descriptor of its own (one the batch would not count when
// descriptors run out).
struct BodySink {
  std::fstream file;
  std::uint64_t written = 0;
  std::uint64_t max_bytes = 0;
  bool too_large = false;
  int write_error = 0;  // errno of the write that failed
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t bytes = size * count;
  if (bytes > sink->max_bytes - sink->written) {
    sink->too_large = true;
    return 0;
  }
  errno = 0;
  sink->file.write(data, static_cast<std::streamsize>(bytes));
  if (!sink->file.good()) {
    sink->write_error = errno;
    return 0;
  }
  sink->written += bytes;
  return bytes;
}

// Whether a transfer of `url` goes over TLS: its scheme is https.
bool speaks_tls(const CurlLibrary& library, const std::string& url) {
  const CurlUrl parsed = parsed_url(library, url);
  std::string scheme = parsed ? url_part(library, parsed.get(), CURLUPART_SCHEME) : std::string();
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return scheme == "https";
}

// Restricts `curl` to http and https, for the request and for redirects; a
// URL without a scheme is http. False when the library cannot be told.
bool allow_only_http(const CurlLibrary& library, CURL* curl) {
#if LIBCURL_VERSION_NUM >= 0x075500  // 7.85.0: the protocol lists as text
  return library.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
         library.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
         library.easy_setopt(curl, CURLOPT_DEFAULT_PROTOCOL, "http") == CURLE_OK;
#else
  const long http = CURLPROTO_HTTP | CURLPROTO_HTTPS;
  return library.easy_setopt(curl, CURLOPT_PROTOCOLS, http) == CURLE_OK &&
         library.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS, http) == CURLE_OK &&
         library.easy_setopt(curl, CURLOPT_DEFAULT_PROTOCOL, "http") == CURLE_OK;
#endif
}

using Clock = std::chrono::steady_clock;

}  // namespace

// One file of a batch while it is in flight.
struct detail::Transfer {
  std::size_t index = 0;
  CurlHandle handle;
  BodySink sink;
  std::filesystem::path path;
  Clock::time_point started;
};

namespace {

using detail::Transfer;

bool is_out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

using Kind = DownloadFailure::Kind;

// A DownloadResult that failed with no more data than `kind`.
DownloadResult failed(Kind kind) {
  DownloadFailure reason;
  reason.kind = kind;
  return failure(std::move(reason));
}

// The destination `path` could not be written; `error`: errno, 0 if unknown.
DownloadFailure cannot_write(const std::string& path, int error) {
  DownloadFailure reason;
  reason.kind = Kind::cannot_write;
  reason.path = path;
  reason.system_error = error;
  return reason;
}

// Makes the transfer of `request` ready to be added to a multi handle.
// A failure when it cannot even start (the file cannot be opened, say);
// `out_of_descriptors` then tells whether file descriptors ran out.
DownloadResult prepare(const CurlLibrary& library, Transfer& transfer, const DownloadRequest& request,
                    const TransferSettings& settings, bool& out_of_descriptors) {
  transfer.handle = CurlHandle(library.easy_init(), CurlDeleter{&library});
  CURL* curl = transfer.handle.get();
  if (curl == nullptr) {
    return failed(Kind::transfer_cannot_start);
  }
  if (!allow_only_http(library, curl)) {
    return failed(Kind::protocols_unrestricted);
  }
  if (!settings.ca_file.empty() && library.easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file.c_str()) != CURLE_OK) {
    return failed(Kind::ca_file_refused);
  }
  transfer.path = path_of(request.destination);
  transfer.sink.max_bytes = request.max_bytes;
  errno = 0;
  transfer.sink.file.open(transfer.path, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
  if (!transfer.sink.file.is_open()) {
    const int error = errno;
    out_of_descriptors = is_out_of_descriptors(error);
    return failure(cannot_write(request.destination, error));
  }
  library.easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  library.easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  library.easy_setopt(curl, CURLOPT_WRITEDATA, &transfer.sink);
  // A Content-Length above the limit ends the transfer before the body.
  library.easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
  if (request.accept_compressed) {
    library.easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  }
  // Over TLS, wait for the connection being made rather than open another:
  // HTTP/2 carries every transfer of the batch on one connection, and the
  // TLS handshake tells whether the server speaks it. Not over plain HTTP,
  // which is never multiplexed: there libcurl learns nothing of a
  // connection that the server closes after each reply (HTTP/1.0, or no
  // keep-alive), and every other transfer would wait for the one on it to
  // end, one at a time, and all of them behind one that stalls.
  if (speaks_tls(library, request.url)) {
    library.easy_setopt(curl, CURLOPT_PIPEWAIT, 1L);
  }
  // No low-speed limit of libcurl's: it would weigh each transfer alone,
  // and a transfer of a batch on a slow line may wait long for its turn.
  library.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  return {};
}

// Drops a transfer that never ran: its handle, and its file when it was
// opened.
void discard(Transfer& transfer) {
  transfer.handle.reset();
  if (transfer.sink.file.is_open()) {
    transfer.sink.file.close();
    std::error_code ignored;
    std::filesystem::remove(transfer.path, ignored);
  }
}

// Whether this process cannot make one more file descriptor now. libcurl
// tells no reason when it cannot make a socket, so a failed connection is
// weighed by this. Sockets are no file descriptors on Windows, where a file
// that cannot be opened tells its own reason.
bool descriptors_run_out() {
#ifdef _WIN32
  return false;
#else
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe < 0) {
    return is_out_of_descriptors(errno);
  }
  ::close(probe);
  return false;
#endif
}

// The outcome of a transfer that ended with `result`, or was aborted here
// for `aborted`; its file is closed (flushed and left open for reading
// when `keep_open`, on success only), and deleted unless it holds the body
// of a 200 response.
DownloadResult finish(const CurlLibrary& library, Transfer& transfer, CURLcode result,
                      const std::optional<DownloadFailure>& aborted = std::nullopt, bool keep_open = false) {
  long status = 0;
  library.easy_getinfo(transfer.handle.get(), CURLINFO_RESPONSE_CODE, &status);
  if (keep_open) {
    transfer.sink.file.flush();
  } else {
    transfer.sink.file.close();
  }
  const bool stored = !transfer.sink.file.fail();
  if (!stored && transfer.sink.write_error == 0) {
    transfer.sink.write_error = errno;
  }

  DownloadFailure reason;
  if (aborted) {
    reason = *aborted;
  } else if (status != 0 && status != 200) {
    // Whatever became of its body: a 404's error page larger than the file
    // asked for still tells that the server has no such file.
    reason.kind = Kind::status;
    reason.status = status;
  } else if (transfer.sink.too_large || result == CURLE_FILESIZE_EXCEEDED) {
    reason.kind = Kind::too_large;
    reason.bytes = transfer.sink.max_bytes;
  } else if (transfer.sink.write_error != 0 && result == CURLE_WRITE_ERROR) {
    reason = cannot_write(path_text(transfer.path), transfer.sink.write_error);
  } else if (result != CURLE_OK) {
    reason.kind = Kind::transfer_error;
    reason.curl_code = result;
  } else if (status != 200) {  // no status at all
    reason.kind = Kind::status;
    reason.status = status;
  } else if (!stored) {
    reason = cannot_write(path_text(transfer.path), transfer.sink.write_error);
  } else {
    return {};
  }
  transfer.handle.reset();
  transfer.sink.file.close();
  std::error_code ignored;
  std::filesystem::remove(transfer.path, ignored);
  return failure(std::move(reason));
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

// The body bytes a batch received over the last `window`, from samples
// taken about once a second.
class detail::BatchWindow {
 public:
  BatchWindow(Clock::time_point start, std::chrono::seconds window) : window_(window) { samples_.push_back({start, 0}); }

  // Records that the batch has received `total` bytes by `now`.
  void record(Clock::time_point now, std::uint64_t total) {
    total_ = total;
    if (now - samples_.back().first >= std::chrono::seconds(1)) {
      samples_.push_back({now, total});
    }
    while (samples_.size() > 1 && samples_[1].first <= now - window_) {
      samples_.pop_front();
    }
  }
  double seconds(Clock::time_point now) const { return seconds_between(samples_.front().first, now); }
  std::uint64_t bytes() const { return total_ - samples_.front().second; }

 private:
  std::chrono::seconds window_;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
  std::uint64_t total_ = 0;
};

// Checks the SHA-256 of the files of ended transfers on a thread of its
// own, reading each back (from the cache: it was just written), so that
// the batch's thread reads the next bodies and sends the next requests
// meanwhile: hashing on that thread delayed every request behind the
// bodies that arrived with it.
class detail::DigestCheck {
 public:
  struct Verdict {
    std::size_t index;
    bool matches;
    int read_error;  // errno when the file could not be read back, else 0
  };

  // `wake` is called on the checking thread after each verdict.
  explicit DigestCheck(std::function<void()> wake) : wake_(std::move(wake)), thread_([this] { run(); }) {}
  ~DigestCheck() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  DigestCheck(const DigestCheck&) = delete;
  DigestCheck& operator=(const DigestCheck&) = delete;

  // Checks that `file`, just written and still open, has the SHA-256
  // `expected`; it is closed before the verdict.
  void check(std::size_t index, std::fstream file, std::string expected) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back({index, std::move(file), std::move(expected)});
      ++pending_;
    }
    changed_.notify_all();
  }

  // The verdicts reached since the last call.
  std::vector<Verdict> take() {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Verdict> taken;
    taken.swap(verdicts_);
    pending_ -= taken.size();
    return taken;
  }

  // Checks asked for and not taken yet.
  std::size_t pending() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return pending_;
  }

  // Waits until every check asked for has its verdict.
  void drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return jobs_.empty() && !busy_; });
  }

 private:
  struct Job {
    std::size_t index;
    std::fstream file;
    std::string expected;
  };

  static Verdict judge(Job& job) {
    std::fstream& file = job.file;
    file.seekg(0);
    Sha256 hash;
    std::vector<char> piece(64 * 1024);
    while (file) {
      file.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      hash.update(piece.data(), static_cast<std::size_t>(file.gcount()));
    }
    const bool read_to_end = file.eof();
    const int error = errno != 0 ? errno : EIO;
    file.close();
    if (!read_to_end) {
      return {job.index, false, error};
    }
    return {job.index, hash.finish_hex() == job.expected, 0};
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) {
        return;
      }
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
      lock.unlock();
      errno = 0;
      const Verdict verdict = judge(job);
      lock.lock();
      busy_ = false;
      verdicts_.push_back(verdict);
      lock.unlock();
      changed_.notify_all();
      wake_();
      lock.lock();
    }
  }

  std::function<void()> wake_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  std::vector<Verdict> verdicts_;
  std::size_t pending_ = 0;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once the rest is made
};

TransferBatch::TransferBatch(const std::vector<DownloadRequest>& requests, const TransferSettings& settings,
                             const DoneCallback& on_done, const ProgressCallback& on_progress)
    : requests_(requests),
      settings_(settings),
      on_done_(on_done),
      on_progress_(on_progress),
      library_(curl_library()),
      results_(requests.size()),
      concluded_(requests.size(), false),
      followers_(requests.size()),
      concurrency_(std::max<std::size_t>(1, settings.concurrency)) {
  if (settings.session == nullptr) {
    own_session_ = std::make_unique<TransferSession>();
  }
  TransferSession& session = settings.session != nullptr ? *settings.session : *own_session_;
  if (library_ != nullptr && !session.handle_) {
    session.handle_ = std::make_unique<TransferSession::Handle>(library_);
  }
  multi_ = session.handle_ ? session.handle_->multi.get() : nullptr;
}

TransferBatch::~TransferBatch() = default;

std::vector<DownloadResult> TransferBatch::run() {
  if (multi_ == nullptr) {
    for (std::size_t i = 0; i < requests_.size(); ++i) {
      conclude(i, failed(library_ == nullptr ? Kind::no_libcurl : Kind::libcurl_cannot_start));
    }
    return results_;
  }
  library_->multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(concurrency_));
  auto last_progress = Clock::now();
  window_ = std::make_unique<detail::BatchWindow>(
      last_progress, std::chrono::seconds(std::max(1L, settings_.rate_grace_seconds)));
  start_more();
  while (!active_.empty() || checks_pending()) {
    int running = 0;
    const CURLMcode performed = library_->multi_perform(multi_, &running);
    end_finished_transfers();
    conclude_checked();
    if (performed != CURLM_OK) {  // out of memory, say: nothing more can run
      abandon_all(CURLE_OUT_OF_MEMORY, failed(Kind::libcurl_stopped));
      break;
    }
    if (settings_.stop != nullptr && settings_.stop->load()) {
      abandon_all(CURLE_ABORTED_BY_CALLBACK, failed(Kind::stopped));
      break;
    }
    const auto now = Clock::now();
    end_too_slow(now);
    start_more();
    if (on_progress_ && now - last_progress >= std::chrono::milliseconds(100)) {
      last_progress = now;
      on_progress_({done_, requests_.size(), bytes_now()});
    }
    // A verdict of the digests' thread wakes the wait.
    if (!active_.empty() || checks_pending()) {
      library_->multi_poll(multi_, nullptr, 0, 100, nullptr);
    }
  }
  if (on_progress_) {
    on_progress_({done_, requests_.size(), bytes_done_});
  }
  return results_;
}

void TransferBatch::conclude(std::size_t index, DownloadResult result) {
  results_[index] = std::move(result);
  ++done_;
  concluded_[index] = true;
  waiting_.insert(waiting_.end(), followers_[index].begin(), followers_[index].end());
  followers_[index].clear();
  if (on_done_) {
    on_done_(index, results_[index]);
  }
}

// Request `index` lacked file descriptors while `in_flight` transfers were
// in flight (itself among them): it waits to start again, and from now on
// at most half of those are in flight at once.
void TransferBatch::put_back(std::size_t index, std::size_t in_flight) {
  waiting_.push_back(index);
  concurrency_ = std::min(concurrency_, std::max<std::size_t>(1, in_flight / 2));
}

// The next request to start: one that waits, else the next of the list.
std::size_t TransferBatch::take_next() {
  std::size_t index = next_;
  if (!waiting_.empty()) {
    index = waiting_.back();
    waiting_.pop_back();
  } else {
    ++next_;
  }
  return index;
}

// Ends every request not started yet with `result` (concluding one may
// free others that waited for it).
void TransferBatch::conclude_unstarted(const DownloadResult& result) {
  while (!waiting_.empty() || next_ < requests_.size()) {
    conclude(take_next(), result);
  }
}

void TransferBatch::start_more() {
  if (below_least_rate_) {
    conclude_unstarted(failed(Kind::not_started_too_slow));
    return;
  }
  while (active_.size() < concurrency_ && (!waiting_.empty() || next_ < requests_.size())) {
    const std::size_t index = take_next();
    const std::optional<std::size_t> after = requests_[index].after;
    if (after && *after < requests_.size() && !concluded_[*after]) {
      followers_[*after].push_back(index);  // started when that one ends
      continue;
    }
    if (!start(index)) {
      return;
    }
  }
}

// Starts request `index`, or concludes it when it cannot start. False when
// it was put back for lack of file descriptors: no more start for now.
bool TransferBatch::start(std::size_t index) {
  auto transfer = std::make_unique<Transfer>();
  transfer->index = index;
  transfer->started = Clock::now();
  bool out_of_descriptors = false;
  DownloadResult prepared = prepare(*library_, *transfer, requests_[index], settings_, out_of_descriptors);
  if (prepared && library_->multi_add_handle(multi_, transfer->handle.get()) != CURLM_OK) {
    prepared = failed(Kind::transfer_cannot_start);
  }
  if (!prepared) {
    discard(*transfer);
    // Transfers in flight, and files being checked, give descriptors back
    // as they end.
    if (out_of_descriptors && (!active_.empty() || checks_pending())) {
      put_back(index, active_.size() + 1);
      return false;
    }
    conclude(index, std::move(prepared));
    return true;
  }
  CURL* key = transfer->handle.get();
  active_.emplace(key, std::move(transfer));
  return true;
}

// Takes a transfer out of the batch, ended with `code` (or aborted for
// `aborted`), and concludes it, unless it could not connect for lack
// of descriptors (`lacking`) among `in_flight` transfers: then it is put
// back.
void TransferBatch::end_transfer(EasyHandle easy, int code, const std::optional<DownloadFailure>& aborted, bool lacking,
                                 std::size_t in_flight) {
  const auto result = static_cast<CURLcode>(code);
  library_->multi_remove_handle(multi_, easy);
  const auto found = active_.find(easy);
  if (found == active_.end()) {
    return;
  }
  std::unique_ptr<Transfer> transfer = std::move(found->second);
  active_.erase(found);
  lacking = lacking && !aborted && result == CURLE_COULDNT_CONNECT;
  const bool checked = !requests_[transfer->index].sha256.empty();
  DownloadResult outcome = finish(*library_, *transfer, result, aborted, checked);
  bytes_done_ += transfer->sink.written;
  if (lacking && (in_flight > 1 || checks_pending())) {
    put_back(transfer->index, in_flight);
    return;
  }
  if (lacking && !outcome) {
    DownloadFailure reason = outcome.error();
    reason.out_of_descriptors = true;
    outcome = failure(std::move(reason));
  }
  if (outcome && checked) {
    if (!digests_) {
      digests_ = std::make_unique<detail::DigestCheck>(
          [library = library_, multi = multi_] { library->multi_wakeup(multi); });
    }
    digests_->check(transfer->index, std::move(transfer->sink.file), requests_[transfer->index].sha256);
    return;
  }
  conclude(transfer->index, std::move(outcome));
}

// Concludes the transfers whose SHA-256 has been checked: a file that
// differs (or cannot be read back) is deleted.
void TransferBatch::conclude_checked() {
  if (!digests_) {
    return;
  }
  for (const detail::DigestCheck::Verdict& verdict : digests_->take()) {
    if (verdict.matches) {
      conclude(verdict.index, {});
      continue;
    }
    const std::string& destination = requests_[verdict.index].destination;
    std::error_code ignored;
    std::filesystem::remove(path_of(destination), ignored);
    conclude(verdict.index, verdict.read_error != 0 ? failure(cannot_write(destination, verdict.read_error))
                                                    : failed(Kind::digest_differs));
  }
}

bool TransferBatch::checks_pending() const { return digests_ && digests_->pending() > 0; }

// Ends the transfers that libcurl reports done.
void TransferBatch::end_finished_transfers() {
  int left = 0;
  std::vector<std::pair<CURL*, CURLcode>> ended;
  while (CURLMsg* message = library_->multi_info_read(multi_, &left)) {
    if (message->msg == CURLMSG_DONE) {
      ended.emplace_back(message->easy_handle, message->data.result);
    }
  }
  // Weighed once for all, before any of their files is closed.
  const bool lacking = std::any_of(ended.begin(), ended.end(),
                                   [](const auto& end) { return end.second == CURLE_COULDNT_CONNECT; }) &&
                       descriptors_run_out();
  const std::size_t in_flight = active_.size();
  for (const auto& [easy, result] : ended) {
    end_transfer(easy, result, std::nullopt, lacking, in_flight);
  }
}

std::uint64_t TransferBatch::bytes_now() const {
  std::uint64_t bytes = bytes_done_;
  for (const auto& entry : active_) {
    bytes += entry.second->sink.written;
  }
  return bytes;
}

// Ends every transfer, in flight, being checked or not started, with
// `result`.
void TransferBatch::abandon_all(int code, const DownloadResult& result) {
  if (digests_) {
    digests_->drain();
    for (const detail::DigestCheck::Verdict& verdict : digests_->take()) {
      std::error_code ignored;
      std::filesystem::remove(path_of(requests_[verdict.index].destination), ignored);
      conclude(verdict.index, result);
    }
  }
  for (auto& [easy, transfer] : active_) {
    library_->multi_remove_handle(multi_, easy);
    const std::size_t index = transfer->index;
    // Its file goes; its own outcome gives way to `result`.
    static_cast<void>(finish(*library_, *transfer, static_cast<CURLcode>(code)));
    conclude(index, result);
  }
  active_.clear();
  conclude_unstarted(result);
}

// Aborts the transfers that the least-rate rule finds too slow.
void TransferBatch::end_too_slow(Clock::time_point now) {
  window_->record(now, bytes_now());
  std::vector<std::pair<CURL*, DownloadFailure>> too_slow;
  for (const auto& [easy, transfer] : active_) {
    detail::RateSample sample;
    sample.transfer_seconds = seconds_between(transfer->started, now);
    sample.transfer_bytes = transfer->sink.written;
    sample.window_seconds = window_->seconds(now);
    sample.window_bytes = window_->bytes();
    sample.in_flight = active_.size();
    if (detail::is_too_slow(sample, settings_)) {
      DownloadFailure reason;
      reason.kind = Kind::too_slow;
      reason.bytes = sample.transfer_bytes;
      reason.seconds = static_cast<long>(sample.transfer_seconds);
      reason.least_rate = settings_.min_batch_bytes_per_second;
      too_slow.emplace_back(easy, std::move(reason));
    }
  }
  for (const auto& [easy, reason] : too_slow) {
    end_transfer(easy, CURLE_OPERATION_TIMEDOUT, reason, false, active_.size());
    below_least_rate_ = true;
  }
}
