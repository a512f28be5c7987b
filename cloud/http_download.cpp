#include "cloud/http_download.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "cloud/curl_library.h"
#include "core/environment.h"

namespace {

std::atomic<long> stall_timeout_override{0};

struct CurlDeleter {
  const CurlLibrary* curl;
  void operator()(CURL* handle) const noexcept { curl->easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

struct CurlStringDeleter {
  const CurlLibrary* curl;
  void operator()(char* text) const noexcept { curl->free(text); }
};

// The body goes to `file` while it stays within `max_bytes`; a byte more
// aborts the transfer.
struct BodySink {
  std::ofstream file;
  std::uint64_t written = 0;
  std::uint64_t max_bytes = 0;
  bool too_large = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t bytes = size * count;
  if (bytes > sink->max_bytes - sink->written) {
    sink->too_large = true;
    return 0;
  }
  sink->file.write(data, static_cast<std::streamsize>(bytes));
  sink->written += bytes;
  return sink->file.good() ? bytes : 0;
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

void set_stall_timeout_for_testing(long seconds) { stall_timeout_override = seconds; }

std::string bank_file_url(const std::string& host_url, const std::string& file_name) {
  std::string url = host_url + "/qev/preset-bank/";
  const CurlLibrary* curl = curl_library();
  if (curl == nullptr) {
    return url;
  }
  CurlHandle handle(curl->easy_init(), CurlDeleter{curl});
  std::unique_ptr<char, CurlStringDeleter> escaped(
      curl->easy_escape(handle.get(), file_name.c_str(), static_cast<int>(file_name.size())), CurlStringDeleter{curl});
  if (escaped) {
    url += escaped.get();
  }
  return url;
}

namespace {

struct CurlMultiDeleter {
  const CurlLibrary* curl;
  void operator()(CURLM* handle) const noexcept { curl->multi_cleanup(handle); }
};

// One file of a batch while it is in flight.
struct Transfer {
  std::size_t index = 0;
  CurlHandle handle;
  BodySink sink;
  std::filesystem::path path;
};

// Makes the transfer of `request` ready to be added to a multi handle.
// An error when it cannot even start (the file cannot be opened, say).
std::string prepare(const CurlLibrary& library, Transfer& transfer, const DownloadRequest& request,
                    const TransferSettings& settings) {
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
  transfer.sink.file.open(transfer.path, std::ios::binary | std::ios::trunc);
  if (!transfer.sink.file.is_open()) {
    return "cannot write " + request.destination;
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
  // HTTP/2 carries every transfer of the batch on one connection.
  library.easy_setopt(curl, CURLOPT_PIPEWAIT, 1L);
  const long stall = stall_timeout_override > 0 ? stall_timeout_override.load() : kStallTimeoutSeconds;
  library.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  library.easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimitBytes);
  library.easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall);
  return {};
}

// The outcome of a transfer that ended with `result`; its file is closed,
// and deleted unless it holds the body of a 200 response.
DownloadResult finish(const CurlLibrary& library, Transfer& transfer, CURLcode result) {
  long status = 0;
  library.easy_getinfo(transfer.handle.get(), CURLINFO_RESPONSE_CODE, &status);
  transfer.sink.file.close();
  const bool stored = !transfer.sink.file.fail();

  DownloadResult outcome;
  if (transfer.sink.too_large || result == CURLE_FILESIZE_EXCEEDED) {
    outcome.error = "the body is larger than " + std::to_string(transfer.sink.max_bytes) + " bytes";
  } else if (result != CURLE_OK) {
    outcome.error = library.easy_strerror(result);
  } else if (status != 200) {
    outcome.error = "status " + std::to_string(status);
  } else if (!stored) {
    outcome.error = "cannot write " + path_text(transfer.path);
  } else {
    outcome.ok = true;
    return outcome;
  }
  transfer.handle.reset();
  std::error_code ignored;
  std::filesystem::remove(transfer.path, ignored);
  return outcome;
}

}  // namespace

std::vector<DownloadResult> download_files(const std::vector<DownloadRequest>& requests,
                                           const TransferSettings& settings, const DoneCallback& on_done,
                                           const ProgressCallback& on_progress) {
  std::vector<DownloadResult> results(requests.size());
  std::size_t done = 0;
  std::uint64_t bytes_done = 0;
  const auto conclude = [&](std::size_t index, DownloadResult result) {
    results[index] = std::move(result);
    ++done;
    if (on_done) {
      on_done(index, results[index]);
    }
  };

  const CurlLibrary* library = curl_library();
  std::unique_ptr<CURLM, CurlMultiDeleter> multi(library != nullptr ? library->multi_init() : nullptr,
                                                 CurlMultiDeleter{library});
  if (!multi) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
      conclude(i, {false, library == nullptr ? "libcurl could not be loaded" : "libcurl could not start"});
    }
    return results;
  }
  const std::size_t concurrency = std::max<std::size_t>(1, settings.concurrency);
  library->multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(concurrency));

  std::map<CURL*, std::unique_ptr<Transfer>> active;
  std::size_t next = 0;
  const auto start_more = [&] {
    for (; active.size() < concurrency && next < requests.size(); ++next) {
      auto transfer = std::make_unique<Transfer>();
      transfer->index = next;
      std::string error = prepare(*library, *transfer, requests[next], settings);
      if (error.empty() && library->multi_add_handle(multi.get(), transfer->handle.get()) != CURLM_OK) {
        error = "libcurl could not start a transfer";
      }
      if (!error.empty()) {
        transfer->handle.reset();
        if (transfer->sink.file.is_open()) {  // opened before libcurl refused it
          transfer->sink.file.close();
          std::error_code ignored;
          std::filesystem::remove(transfer->path, ignored);
        }
        conclude(next, {false, std::move(error)});
        continue;
      }
      CURL* key = transfer->handle.get();
      active.emplace(key, std::move(transfer));
    }
  };

  auto last_progress = std::chrono::steady_clock::now();
  start_more();
  while (!active.empty()) {
    int running = 0;
    const CURLMcode performed = library->multi_perform(multi.get(), &running);
    int left = 0;
    while (CURLMsg* message = library->multi_info_read(multi.get(), &left)) {
      if (message->msg != CURLMSG_DONE) {
        continue;
      }
      CURL* easy = message->easy_handle;
      const CURLcode result = message->data.result;  // gone with the removal below
      library->multi_remove_handle(multi.get(), easy);
      const auto found = active.find(easy);
      if (found == active.end()) {
        continue;
      }
      Transfer& transfer = *found->second;
      DownloadResult outcome = finish(*library, transfer, result);
      bytes_done += transfer.sink.written;
      const std::size_t index = transfer.index;
      active.erase(found);
      conclude(index, std::move(outcome));
    }
    if (performed != CURLM_OK) {  // out of memory, say: nothing more can run
      for (auto& [easy, transfer] : active) {
        library->multi_remove_handle(multi.get(), easy);
        const std::size_t index = transfer->index;
        finish(*library, *transfer, CURLE_OUT_OF_MEMORY);
        conclude(index, {false, "libcurl stopped the transfers"});
      }
      active.clear();
      for (; next < requests.size(); ++next) {
        conclude(next, {false, "libcurl stopped the transfers"});
      }
      break;
    }
    start_more();
    const auto now = std::chrono::steady_clock::now();
    if (on_progress && now - last_progress >= std::chrono::milliseconds(100)) {
      last_progress = now;
      std::uint64_t bytes = bytes_done;
      for (const auto& entry : active) {
        bytes += entry.second->sink.written;
      }
      on_progress({done, requests.size(), bytes});
    }
    if (!active.empty()) {
      library->multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }
  }
  if (on_progress) {
    on_progress({done, requests.size(), bytes_done});
  }
  return results;
}

DownloadResult download_file(const std::string& url, const std::string& destination, const std::string& user_name,
                             const std::string& password, std::uint64_t max_bytes, const std::string& ca_file) {
  TransferSettings settings;
  settings.user_name = user_name;
  settings.password = password;
  settings.ca_file = ca_file;
  return download_files({DownloadRequest{url, destination, max_bytes}}, settings).front();
}
