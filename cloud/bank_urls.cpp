/*
 * Builds a bank file's URL by editing only the path of the parsed host URL, so a query or port
 * survives. Each libcurl step that fails falls back to joining the strings.
 */
#include "cloud/bank_urls.h"

#include <string>

#include "cloud/curl_handles.h"
#include "cloud/curl_library.h"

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
  // "/base//" becomes "/base" and "/" becomes empty, since bank_path brings its own leading slash.
  while (!path.empty() && path.back() == '/') {
    path.pop_back();
  }
  path += bank_path + name;
  // The name is already escaped; flags of 0 keep "%20" from becoming "%2520".
  if (curl->url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) {
    return host_url + bank_path + name;
  }
  return url_part(*curl, url.get(), CURLUPART_URL);
}
