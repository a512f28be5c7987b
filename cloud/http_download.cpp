#include "cloud/http_download.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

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

DownloadResult download_file(const std::string& url, const std::string& destination, const std::string& user_name,
                             const std::string& password, std::uint64_t max_bytes, const std::string& ca_file) {
  const std::string credentials = user_name + ":" + password;

  const CurlLibrary* library = curl_library();
  if (library == nullptr) {
    return {false, "libcurl could not be loaded"};
  }
  CurlHandle handle(library->easy_init(), CurlDeleter{library});
  if (!handle) {
    return {false, "libcurl could not start a transfer"};
  }
  CURL* curl = handle.get();
  if (!allow_only_http(*library, curl)) {
    return {false, "libcurl cannot be restricted to http and https"};
  }
  const std::filesystem::path destination_path = path_of(destination);
  BodySink sink;
  sink.max_bytes = max_bytes;
  sink.file.open(destination_path, std::ios::binary | std::ios::trunc);
  if (!sink.file.is_open()) {
    return {false, "cannot write " + destination};
  }
  library->easy_setopt(curl, CURLOPT_URL, url.c_str());
  library->easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  library->easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  // A Content-Length above the limit ends the transfer before the body.
  library->easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  if (!user_name.empty() && !password.empty()) {
    library->easy_setopt(curl, CURLOPT_USERPWD, credentials.c_str());
  }
  if (!ca_file.empty() && library->easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str()) != CURLE_OK) {
    return {false, "the TLS library takes no CA file"};
  }
  const long stall = stall_timeout_override > 0 ? stall_timeout_override.load() : kStallTimeoutSeconds;
  library->easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  library->easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimitBytes);
  library->easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall);

  const CURLcode result = library->easy_perform(curl);
  long status = 0;
  library->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  sink.file.close();
  const bool stored = !sink.file.fail();

  DownloadResult outcome;
  if (sink.too_large || result == CURLE_FILESIZE_EXCEEDED) {
    outcome.error = "the body is larger than " + std::to_string(max_bytes) + " bytes";
  } else if (result != CURLE_OK) {
    outcome.error = library->easy_strerror(result);
  } else if (status != 200) {
    outcome.error = "status " + std::to_string(status);
  } else if (!stored) {
    outcome.error = "cannot write " + destination;
  } else {
    outcome.ok = true;
    return outcome;
  }
  handle.reset();
  std::error_code ignored;
  std::filesystem::remove(destination_path, ignored);
  return outcome;
}
