#include "cloud/http_download.h"

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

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

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* file = static_cast<std::ofstream*>(user);
  const size_t bytes = size * count;
  file->write(data, static_cast<std::streamsize>(bytes));
  return file->good() ? bytes : 0;
}

size_t read_header(char* data, size_t size, size_t count, void* user) {
  auto* status = static_cast<int*>(user);
  const size_t bytes = size * count;
  *status = status_from_header_line(std::string_view(data, bytes), *status);
  return bytes;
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

int status_from_header_line(std::string_view line, int current) {
  if (line.size() < 4 || line.find("HTTP") == std::string_view::npos) {
    return current;
  }
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) {
    return current;
  }
  size_t pos = blank + 1;
  while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) {
    ++pos;
  }
  bool negative = false;
  if (pos < line.size() && (line[pos] == '+' || line[pos] == '-')) {
    negative = line[pos] == '-';
    ++pos;
  }
  // A line whose text after the blank is not a number within range carries
  // no status; the earlier value stands.
  long long value = 0;
  size_t digits = 0;
  while (pos < line.size() && std::isdigit(static_cast<unsigned char>(line[pos]))) {
    value = value * 10 + (line[pos] - '0');
    if (value > INT_MAX) {
      return current;
    }
    ++pos;
    ++digits;
  }
  if (digits == 0) {
    return current;
  }
  return static_cast<int>(negative ? -value : value);
}

bool download_file(const std::string& url, const std::string& destination, const std::string& user_name,
                   const std::string& password) {
  int status_code = 0;
  const std::string credentials = user_name + ":" + password;

  const CurlLibrary* library = curl_library();
  if (library == nullptr) {
    return false;
  }
  CurlHandle handle(library->easy_init(), CurlDeleter{library});
  if (!handle) {
    return false;
  }
  const std::filesystem::path destination_path = path_of(destination);
  std::ofstream file(destination_path, std::ios::binary | std::ios::trunc);
  if (!file.is_open()) {
    return false;
  }
  CURL* curl = handle.get();
  library->easy_setopt(curl, CURLOPT_URL, url.c_str());
  library->easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  library->easy_setopt(curl, CURLOPT_WRITEDATA, &file);
  library->easy_setopt(curl, CURLOPT_HEADERFUNCTION, read_header);
  library->easy_setopt(curl, CURLOPT_HEADERDATA, &status_code);
  if (!user_name.empty() && !password.empty()) {
    library->easy_setopt(curl, CURLOPT_USERPWD, credentials.c_str());
  }
  const long stall = stall_timeout_override > 0 ? stall_timeout_override.load() : kStallTimeoutSeconds;
  library->easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  library->easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedLimitBytes);
  library->easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, stall);

  const CURLcode result = library->easy_perform(curl);
  handle.reset();
  file.close();
  const bool stored = !file.fail();

  if (result != CURLE_OK || status_code != 200 || !stored) {
    std::error_code ignored;
    std::filesystem::remove(destination_path, ignored);
    return false;
  }
  return true;
}
