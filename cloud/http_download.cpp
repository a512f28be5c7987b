#include "cloud/http_download.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "cloud/curl_library.h"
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

struct CurlDeleter {
  const CurlLibrary* curl;
  void operator()(CURL* handle) const noexcept { curl->easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct CurlStringDeleter {
  const CurlLibrary* curl;
  void operator()(char* text) const noexcept { curl->free(text); }
};
using CurlString = std::unique_ptr<char, CurlStringDeleter>;

struct CurlUrlDeleter {
  const CurlLibrary* curl;
  void operator()(CURLU* url) const noexcept { curl->url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// `text` read by libcurl's URL parser as a transfer reads it (no scheme:
// http, as in allow_only_http; any scheme is read, the transfer refuses the
// ones it does not speak); nullptr when libcurl cannot read it.
CurlUrl parsed_url(const CurlLibrary& library, const std::string& text) {
  CurlUrl url(library.url(), CurlUrlDeleter{&library});
  // The parser's own default scheme would be https.
  const std::string absolute = text.find("://") == std::string::npos ? "http://" + text : text;
  if (url && library.url_set(url.get(), CURLUPART_URL, absolute.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    url.reset();
  }
  return url;
}

// One part of `url` as libcurl keeps it; empty when it has none.
std::string url_part(const CurlLibrary& library, CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (library.url_get(url, part, &text, 0) != CURLUE_OK) {
    return {};
  }
  const CurlString owned(text, CurlStringDeleter{&library});
  return text != nullptr ? std::string(text) : std::string();
}

// The body goes to `file` while it stays within `max_bytes`; a byte more
// aborts the transfer.
struct BodySink {
  std::ofstream file;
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

}  // namespace

std::string bank_file_url(const std::string& host_url, const std::string& file_name) {
  const std::string bank_path = "/qev/preset-bank/";
  const CurlLibrary* curl = curl_library();
  if (curl == nullptr) {
    return host_url + bank_path + file_name;
  }
  CurlHandle handle(curl->easy_init(), CurlDeleter{curl});
  const CurlString escaped(curl->easy_escape(handle.get(), file_name.c_str(), static_cast<int>(file_name.size())),
                           CurlStringDeleter{curl});
  const std::string name = escaped ? escaped.get() : file_name;
  const CurlUrl url = parsed_url(*curl, host_url);
  if (!url) {
    return host_url + bank_path + name;
  }
  std::string path = url_part(*curl, url.get(), CURLUPART_PATH);
  while (!path.empty() && path.back() == '/') {
    path.pop_back();
  }
  path += bank_path + name;
  if (curl->url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) {
    return host_url + bank_path + name;
  }
  return url_part(*curl, url.get(), CURLUPART_URL);
}

std::string display_url(const std::string& url) {
  const CurlLibrary* curl = curl_library();
  const CurlUrl parsed = curl != nullptr ? parsed_url(*curl, url) : CurlUrl(nullptr, CurlUrlDeleter{curl});
  if (parsed) {
    if (url_part(*curl, parsed.get(), CURLUPART_USER).empty() &&
        url_part(*curl, parsed.get(), CURLUPART_PASSWORD).empty() &&
        url_part(*curl, parsed.get(), CURLUPART_OPTIONS).empty()) {
      return url;
    }
    if (curl->url_set(parsed.get(), CURLUPART_USER, "***", 0) == CURLUE_OK &&
        curl->url_set(parsed.get(), CURLUPART_PASSWORD, nullptr, 0) == CURLUE_OK &&
        curl->url_set(parsed.get(), CURLUPART_OPTIONS, nullptr, 0) == CURLUE_OK) {
      const std::string shown = url_part(*curl, parsed.get(), CURLUPART_URL);
      if (!shown.empty()) {
        return shown;
      }
    }
  }
  // Not readable as a URL: everything up to the last "@" may be a
  // credential.
  const std::size_t at = url.rfind('@');
  if (at == std::string::npos) {
    return url;
  }
  const std::size_t scheme_end = url.find("://");
  const std::size_t kept = scheme_end != std::string::npos && scheme_end < at ? scheme_end + 3 : 0;
  return url.substr(0, kept) + "***" + url.substr(at);
}

namespace {

using Clock = std::chrono::steady_clock;

// One file of a batch while it is in flight.
struct Transfer {
  std::size_t index = 0;
  CurlHandle handle;
  BodySink sink;
  std::filesystem::path path;
  Clock::time_point started;
};

bool is_out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

// "cannot write <path>: <the system's reason>".
std::string cannot_write(const std::string& path, int error) {
  return "cannot write " + path + (error != 0 ? ": " + std::generic_category().message(error) : std::string());
}

// Makes the transfer of `request` ready to be added to a multi handle.
// An error when it cannot even start (the file cannot be opened, say);
// `out_of_descriptors` then tells whether file descriptors ran out.
std::string prepare(const CurlLibrary& library, Transfer& transfer, const DownloadRequest& request,
                    const TransferSettings& settings, bool& out_of_descriptors) {
  transfer.handle = CurlHandle(library.easy_init(), CurlDeleter{&library});
  CURL* curl = transfer.handle.get();
  if (curl == nullptr) {
    return "libcurl could not start a transfer";
  }
  if (!allow_only_http(library, curl)) {
    return "libcurl cannot be restricted to http and https";
  }
  if (!settings.ca_file.empty() && library.easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file.c_str()) != CURLE_OK) {
    return "the TLS library takes no CA file";
  }
  transfer.path = path_of(request.destination);
  transfer.sink.max_bytes = request.max_bytes;
  errno = 0;
  transfer.sink.file.open(transfer.path, std::ios::binary | std::ios::trunc);
  if (!transfer.sink.file.is_open()) {
    const int error = errno;
    out_of_descriptors = is_out_of_descriptors(error);
    return cannot_write(request.destination, error);
  }
  library.easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  library.easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  library.easy_setopt(curl, CURLOPT_WRITEDATA, &transfer.sink);
  // A Content-Length above the limit ends the transfer before the body.
  library.easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
  if (!settings.user_name.empty() && !settings.password.empty()) {
    library.easy_setopt(curl, CURLOPT_USERPWD, (settings.user_name + ":" + settings.password).c_str());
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
// for `abort_reason`; its file is closed, and deleted unless it holds the
// body of a 200 response.
DownloadResult finish(const CurlLibrary& library, Transfer& transfer, CURLcode result,
                      const std::string& abort_reason = {}) {
  long status = 0;
  library.easy_getinfo(transfer.handle.get(), CURLINFO_RESPONSE_CODE, &status);
  transfer.sink.file.close();
  const bool stored = !transfer.sink.file.fail();
  if (!stored && transfer.sink.write_error == 0) {
    transfer.sink.write_error = errno;
  }

  DownloadResult outcome;
  if (!abort_reason.empty()) {
    outcome.error = abort_reason;
  } else if (transfer.sink.too_large || result == CURLE_FILESIZE_EXCEEDED) {
    outcome.error = "the body is larger than " + std::to_string(transfer.sink.max_bytes) + " bytes";
  } else if (transfer.sink.write_error != 0 && result == CURLE_WRITE_ERROR) {
    outcome.error = cannot_write(path_text(transfer.path), transfer.sink.write_error);
  } else if (result != CURLE_OK) {
    outcome.error = library.easy_strerror(result);
  } else if (status != 200) {
    outcome.error = "status " + std::to_string(status);
  } else if (!stored) {
    outcome.error = cannot_write(path_text(transfer.path), transfer.sink.write_error);
  } else {
    outcome.ok = true;
    return outcome;
  }
  transfer.handle.reset();
  std::error_code ignored;
  std::filesystem::remove(transfer.path, ignored);
  return outcome;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The body bytes a batch received over the last `window`, from samples
// taken about once a second.
class BatchWindow {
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

}  // namespace

bool detail::is_too_slow(const RateSample& sample, const TransferSettings& settings) {
  if (settings.min_batch_bytes_per_second == 0 ||
      sample.transfer_seconds < static_cast<double>(settings.rate_grace_seconds)) {
    return false;
  }
  const double least = static_cast<double>(settings.min_batch_bytes_per_second);
  const double share = least / static_cast<double>(std::max<std::size_t>(1, sample.in_flight));
  return static_cast<double>(sample.window_bytes) < least * sample.window_seconds &&
         static_cast<double>(sample.transfer_bytes) < share * sample.transfer_seconds;
}

std::vector<DownloadResult> download_files(const std::vector<DownloadRequest>& requests,
                                           const TransferSettings& settings, const DoneCallback& on_done,
                                           const ProgressCallback& on_progress) {
  std::vector<DownloadResult> results(requests.size());
  std::size_t done = 0;
  std::uint64_t bytes_done = 0;
  // Requests put back for lack of file descriptors, and those free to start
  // now that the request they waited for (DownloadRequest::after) has ended.
  std::vector<std::size_t> waiting;
  std::vector<bool> concluded(requests.size(), false);
  std::vector<std::vector<std::size_t>> followers(requests.size());  // waiting for the request to end
  const auto conclude = [&](std::size_t index, DownloadResult result) {
    results[index] = std::move(result);
    ++done;
    concluded[index] = true;
    waiting.insert(waiting.end(), followers[index].begin(), followers[index].end());
    followers[index].clear();
    if (on_done) {
      on_done(index, results[index]);
    }
  };

  const CurlLibrary* library = curl_library();
  TransferSession own_session;
  TransferSession& session = settings.session != nullptr ? *settings.session : own_session;
  if (library != nullptr && !session.handle_) {
    session.handle_ = std::make_unique<TransferSession::Handle>(library);
  }
  CURLM* const multi = session.handle_ ? session.handle_->multi.get() : nullptr;
  if (multi == nullptr) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      conclude(i, {false, library == nullptr ? "libcurl could not be loaded" : "libcurl could not start"});
    }
    return results;
  }
  std::size_t concurrency = std::max<std::size_t>(1, settings.concurrency);
  library->multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(concurrency));

  std::map<CURL*, std::unique_ptr<Transfer>> active;
  std::size_t next = 0;
  // Request `index` lacked file descriptors while `in_flight` transfers
  // were in flight (itself among them): it waits to start again, and from
  // now on at most half of those are in flight at once.
  const auto put_back = [&](std::size_t index, std::size_t in_flight) {
    waiting.push_back(index);
    concurrency = std::min(concurrency, std::max<std::size_t>(1, in_flight / 2));
  };
  // Set once the least-rate rule has aborted a transfer: the batch as a
  // whole is below the least rate, and the requests not started yet are not
  // started at all, so that a slow server holds a batch of any size no
  // longer than one round of transfers.
  bool below_least_rate = false;
  // The next request to start: one that waits, else the next of the list.
  const auto take_next = [&] {
    std::size_t index = next;
    if (!waiting.empty()) {
      index = waiting.back();
      waiting.pop_back();
    } else {
      ++next;
    }
    return index;
  };
  // Ends every request not started yet with `result` (concluding one may
  // free others that waited for it).
  const auto conclude_unstarted = [&](const DownloadResult& result) {
    while (!waiting.empty() || next < requests.size()) {
      conclude(take_next(), result);
    }
  };
  const auto start_more = [&] {
    if (below_least_rate) {
      conclude_unstarted({false, "not started: the transfers before it were too slow"});
      return;
    }
    while (active.size() < concurrency && (!waiting.empty() || next < requests.size())) {
      const std::size_t index = take_next();
      const std::optional<std::size_t> after = requests[index].after;
      if (after && *after < requests.size() && !concluded[*after]) {
        followers[*after].push_back(index);  // started when that one ends
        continue;
      }
      auto transfer = std::make_unique<Transfer>();
      transfer->index = index;
      transfer->started = Clock::now();
      bool out_of_descriptors = false;
      std::string error = prepare(*library, *transfer, requests[index], settings, out_of_descriptors);
      if (error.empty() && library->multi_add_handle(multi, transfer->handle.get()) != CURLM_OK) {
        error = "libcurl could not start a transfer";
      }
      if (!error.empty()) {
        discard(*transfer);
        if (out_of_descriptors && !active.empty()) {
          put_back(index, active.size() + 1);
          return;
        }
        conclude(index, {false, std::move(error)});
        continue;
      }
      CURL* key = transfer->handle.get();
      active.emplace(key, std::move(transfer));
    }
  };
  // Takes a transfer out of the batch, ended with `result` (or aborted for
  // `abort_reason`), and concludes it, unless it could not connect for lack
  // of descriptors (`lacking`) among `in_flight` transfers: then it is put
  // back.
  const auto end_transfer = [&](CURL* easy, CURLcode result, const std::string& abort_reason, bool lacking,
                                std::size_t in_flight) {
    library->multi_remove_handle(multi, easy);
    const auto found = active.find(easy);
    if (found == active.end()) {
      return;
    }
    std::unique_ptr<Transfer> transfer = std::move(found->second);
    active.erase(found);
    lacking = lacking && abort_reason.empty() && result == CURLE_COULDNT_CONNECT;
    DownloadResult outcome = finish(*library, *transfer, result, abort_reason);
    bytes_done += transfer->sink.written;
    if (lacking && in_flight > 1) {
      put_back(transfer->index, in_flight);
      return;
    }
    if (lacking) {
      outcome.error += " (" + std::generic_category().message(EMFILE) + ")";
    }
    conclude(transfer->index, std::move(outcome));
  };
  const auto bytes_now = [&] {
    std::uint64_t bytes = bytes_done;
    for (const auto& entry : active) {
      bytes += entry.second->sink.written;
    }
    return bytes;
  };

  // Ends every transfer, in flight or not, with `result`.
  const auto abandon_all = [&](CURLcode code, const DownloadResult& result) {
    for (auto& [easy, transfer] : active) {
      library->multi_remove_handle(multi, easy);
      const std::size_t index = transfer->index;
      finish(*library, *transfer, code);
      conclude(index, result);
    }
    active.clear();
    conclude_unstarted(result);
  };

  auto last_progress = Clock::now();
  BatchWindow window(last_progress, std::chrono::seconds(std::max(1L, settings.rate_grace_seconds)));
  start_more();
  while (!active.empty()) {
    int running = 0;
    const CURLMcode performed = library->multi_perform(multi, &running);
    int left = 0;
    std::vector<std::pair<CURL*, CURLcode>> ended;
    while (CURLMsg* message = library->multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE) {
        ended.emplace_back(message->easy_handle, message->data.result);
      }
    }
    // Weighed once for all, before any of their files is closed.
    const bool lacking = std::any_of(ended.begin(), ended.end(),
                                     [](const auto& end) { return end.second == CURLE_COULDNT_CONNECT; }) &&
                         descriptors_run_out();
    const std::size_t in_flight = active.size();
    for (const auto& [easy, result] : ended) {
      end_transfer(easy, result, {}, lacking, in_flight);
    }
    if (performed != CURLM_OK) {  // out of memory, say: nothing more can run
      abandon_all(CURLE_OUT_OF_MEMORY, {false, "libcurl stopped the transfers"});
      break;
    }
    if (settings.stop != nullptr && settings.stop->load()) {
      abandon_all(CURLE_ABORTED_BY_CALLBACK, {false, "stopped", true});
      break;
    }

    const auto now = Clock::now();
    window.record(now, bytes_now());
    std::vector<std::pair<CURL*, std::string>> too_slow;
    for (const auto& [easy, transfer] : active) {
      detail::RateSample sample;
      sample.transfer_seconds = seconds_between(transfer->started, now);
      sample.transfer_bytes = transfer->sink.written;
      sample.window_seconds = window.seconds(now);
      sample.window_bytes = window.bytes();
      sample.in_flight = active.size();
      if (detail::is_too_slow(sample, settings)) {
        too_slow.emplace_back(easy, "too slow: " + std::to_string(sample.transfer_bytes) + " bytes in " +
                                        std::to_string(static_cast<long>(sample.transfer_seconds)) +
                                        " s, while the transfers in flight received less than " +
                                        std::to_string(settings.min_batch_bytes_per_second) + " bytes a second");
      }
    }
    for (const auto& [easy, reason] : too_slow) {
      end_transfer(easy, CURLE_OPERATION_TIMEDOUT, reason, false, active.size());
      below_least_rate = true;
    }

    start_more();
    if (on_progress && now - last_progress >= std::chrono::milliseconds(100)) {
      last_progress = now;
      on_progress({done, requests.size(), bytes_now()});
    }
    if (!active.empty()) {
      library->multi_poll(multi, nullptr, 0, 100, nullptr);
    }
  }
  if (on_progress) {
    on_progress({done, requests.size(), bytes_done});
  }
  return results;
}

DownloadResult download_file(const std::string& url, const std::string& destination, const std::string& user_name,
                             const std::string& password, std::uint64_t max_bytes, const std::string& ca_file,
                             TransferSession* session) {
  TransferSettings settings;
  settings.session = session;
  settings.user_name = user_name;
  settings.password = password;
  settings.ca_file = ca_file;
  return download_files({DownloadRequest{url, destination, max_bytes}}, settings).front();
}
