/*
 * Turns download requests into results and failures into text. download_file wraps one request
 * into a batch for download_files, which hands it to a TransferBatch that does the transfers.
 * Beside that path stand the rule that decides when a transfer is too slow, and the functions that
 * word a failure and mask credentials in a URL for display.
 */
#include "cloud/http_download.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <string>
#include <vector>

#include "cloud/curl_handles.h"
#include "cloud/curl_library.h"
#include "cloud/transfer_batch.h"

std::string display_url(const std::string& url) {
  const CurlLibrary* curl = curl_library();
  // Without libcurl the deleter holds a null table, which is harmless: unique_ptr does not call
  // its deleter for a null handle.
  const CurlUrl parsed = curl != nullptr ? parsed_url(*curl, url) : CurlUrl(nullptr, CurlUrlDeleter{curl});
  if (parsed) {
    // A URL without credentials is returned as given, not as libcurl would rewrite it.
    if (url_part(*curl, parsed.get(), CURLUPART_USER).empty() &&
        url_part(*curl, parsed.get(), CURLUPART_PASSWORD).empty() &&
        url_part(*curl, parsed.get(), CURLUPART_OPTIONS).empty()) {
      return url;
    }
    // The user becomes "***", and nullptr removes the password and the login options. If any of
    // these steps fails, the text-based masking below takes over.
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

// "cannot write <path>: <the system's reason>".
std::string cannot_write(const std::string& path, int error) {
  return "cannot write " + path + (error != 0 ? ": " + std::generic_category().message(error) : std::string());
}

// The texts of the reasons that carry no data.
constexpr std::pair<DownloadFailure::Kind, const char*> kFixedTexts[] = {
    {DownloadFailure::Kind::no_libcurl, "libcurl could not be loaded"},
    {DownloadFailure::Kind::libcurl_cannot_start, "libcurl could not start"},
    {DownloadFailure::Kind::transfer_cannot_start, "libcurl could not start a transfer"},
    {DownloadFailure::Kind::protocols_unrestricted, "libcurl cannot be restricted to http and https"},
    {DownloadFailure::Kind::ca_file_refused, "the TLS library takes no CA file"},
    {DownloadFailure::Kind::not_started_too_slow, "not started: the transfers before it were too slow"},
    {DownloadFailure::Kind::libcurl_stopped, "libcurl stopped the transfers"},
    {DownloadFailure::Kind::stopped, "stopped"},
    {DownloadFailure::Kind::digest_differs, "the body's SHA-256 is not the one expected"},
};

// The text of `failure` without the note on file descriptors.
std::string reason_text(const DownloadFailure& failure) {
  using Kind = DownloadFailure::Kind;
  // Kinds that carry data are worded here; the others fall through to kFixedTexts. A new kind
  // needs a case or a table entry, otherwise its text is empty.
  switch (failure.kind) {
    case Kind::cannot_write:
      return cannot_write(failure.path, failure.system_error);
    case Kind::too_large:
      return "the body is larger than " + std::to_string(failure.bytes) + " bytes";
    case Kind::transfer_error: {
      const CurlLibrary* curl = curl_library();
      return curl != nullptr ? curl->easy_strerror(static_cast<CURLcode>(failure.curl_code))
                             : "libcurl error " + std::to_string(failure.curl_code);
    }
    case Kind::status:
      return "status " + std::to_string(failure.status);
    case Kind::too_slow:
      return "too slow: " + std::to_string(failure.bytes) + " bytes in " + std::to_string(failure.seconds) +
             " s, while the transfers in flight received less than " + std::to_string(failure.least_rate) +
             " bytes a second";
    default:
      break;
  }
  for (const auto& [kind, text] : kFixedTexts) {
    if (kind == failure.kind) {
      return text;
    }
  }
  return {};
}

}  // namespace

std::string describe(const DownloadFailure& failure) {
  std::string text = reason_text(failure);
  // The note is added to whatever the reason is, since running out of descriptors shows up under
  // different kinds.
  if (failure.out_of_descriptors) {
    text += " (" + std::generic_category().message(EMFILE) + ")";
  }
  return text;
}

bool detail::is_too_slow(const RateSample& sample, const TransferSettings& settings) {
  // A least rate of 0 turns the rule off, and no transfer is judged before its grace period is
  // over.
  if (settings.min_batch_bytes_per_second == 0 ||
      sample.transfer_seconds < static_cast<double>(settings.rate_grace_seconds)) {
    return false;
  }
  const double least = static_cast<double>(settings.min_batch_bytes_per_second);
  // The max keeps a sample with no transfers in flight from dividing by zero.
  const double share = least / static_cast<double>(std::max<std::size_t>(1, sample.in_flight));
  // Both averages must be below their limits; one exactly at its limit passes. With the defaults
  // and 32 transfers in flight, the share is 65536 / 32 = 2048 bytes a second: after 60 s a
  // transfer is too slow below 122880 bytes, provided the batch got under 3932160 bytes in a 60 s
  // window. Multiplying by the seconds avoids dividing by an empty window.
  return static_cast<double>(sample.window_bytes) < least * sample.window_seconds &&
         static_cast<double>(sample.transfer_bytes) < share * sample.transfer_seconds;
}

std::vector<DownloadResult> download_files(const std::vector<DownloadRequest>& requests,
                                           const TransferSettings& settings, const DoneCallback& on_done,
                                           const ProgressCallback& on_progress) {
  return TransferBatch(requests, settings, on_done, on_progress).run();
}

DownloadResult download_file(const std::string& url, const std::string& destination, std::uint64_t max_bytes,
                             const std::string& ca_file,
                             TransferSession* session) {
  TransferSettings settings;
  settings.session = session;
  settings.ca_file = ca_file;
  // One request gives one result, so front() is valid. The request sets no sha256 and the settings
  // no stop flag, so this download is neither checked against a digest nor stoppable from another
  // thread.
  return download_files({DownloadRequest{url, destination, max_bytes}}, settings).front();
}
