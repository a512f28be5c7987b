#pragma once
// Owners of libcurl's handles and texts, and URLs read the way a transfer
// reads them: shared by the transport and the bank's URL layout inside
// cloud/ (this header brings in libcurl's own, so it stays out of the
// public headers). Nothing here logs or throws; a URL that libcurl cannot
// read is answered with nullptr.

#include <memory>
#include <string>

#include "cloud/curl_library.h"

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
// http, as a transfer is told; any scheme is read, the transfer refuses the
// ones it does not speak); nullptr when libcurl cannot read it.
inline CurlUrl parsed_url(const CurlLibrary& library, const std::string& text) {
  CurlUrl url(library.url(), CurlUrlDeleter{&library});
  // The parser's own default scheme would be https.
  const std::string absolute = text.find("://") == std::string::npos ? "http://" + text : text;
  if (url && library.url_set(url.get(), CURLUPART_URL, absolute.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    url.reset();
  }
  return url;
}

// One part of `url` as libcurl keeps it; empty when it has none.
inline std::string url_part(const CurlLibrary& library, CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (library.url_get(url, part, &text, 0) != CURLUE_OK) {
    return {};
  }
  const CurlString owned(text, CurlStringDeleter{&library});
  return text != nullptr ? std::string(text) : std::string();
}
