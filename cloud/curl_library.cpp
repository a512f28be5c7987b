#include "cloud/curl_library.h"

#include <string>

#include <spdlog/spdlog.h>

#include "core/logging.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif

#ifndef QEV_CURL_LIBRARY_NAME
// A build can define another library name; the error message below prints whichever is used.
#define QEV_CURL_LIBRARY_NAME "libcurl.so.4"
#endif

namespace {

#ifdef _WIN32

const CurlLibrary* load_curl_library() {
  static const CurlLibrary library{
      &curl_easy_init,           &curl_easy_setopt,   &curl_easy_getinfo, &curl_easy_strerror,   &curl_easy_cleanup,
      &curl_easy_escape,         &curl_free,          &curl_multi_init,   &curl_multi_setopt,    &curl_multi_add_handle,
      &curl_multi_remove_handle, &curl_multi_perform, &curl_multi_poll,   &curl_multi_wakeup,    &curl_multi_info_read,
      &curl_multi_cleanup,       &curl_url,           &curl_url_set,      &curl_url_get,         &curl_url_cleanup};
  return &library;
}

#else

// Looks `name` up in `handle` into `function`; records the first failure.
template <typename Function>
void find_function(void* handle, const char* name, Function& function, std::string& error) {
  function = reinterpret_cast<Function>(::dlsym(handle, name));
  // Later lookups still run after a failure, but the message keeps the first missing name.
  if (function == nullptr && error.empty()) {
    error = std::string("no function ") + name;
  }
}

const CurlLibrary* load_curl_library() {
  static CurlLibrary library{};
  void* handle = ::dlopen(QEV_CURL_LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
  std::string error;
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    error = reason != nullptr ? reason : "unknown error";
  } else {
    find_function(handle, "curl_easy_init", library.easy_init, error);
    find_function(handle, "curl_easy_setopt", library.easy_setopt, error);
    find_function(handle, "curl_easy_getinfo", library.easy_getinfo, error);
    find_function(handle, "curl_easy_strerror", library.easy_strerror, error);
    find_function(handle, "curl_easy_cleanup", library.easy_cleanup, error);
    find_function(handle, "curl_easy_escape", library.easy_escape, error);
    find_function(handle, "curl_free", library.free, error);
    find_function(handle, "curl_multi_init", library.multi_init, error);
    find_function(handle, "curl_multi_setopt", library.multi_setopt, error);
    find_function(handle, "curl_multi_add_handle", library.multi_add_handle, error);
    find_function(handle, "curl_multi_remove_handle", library.multi_remove_handle, error);
    find_function(handle, "curl_multi_perform", library.multi_perform, error);
    find_function(handle, "curl_multi_poll", library.multi_poll, error);
    find_function(handle, "curl_multi_wakeup", library.multi_wakeup, error);
    find_function(handle, "curl_multi_info_read", library.multi_info_read, error);
    find_function(handle, "curl_multi_cleanup", library.multi_cleanup, error);
    find_function(handle, "curl_url", library.url, error);
    find_function(handle, "curl_url_set", library.url_set, error);
    find_function(handle, "curl_url_get", library.url_get, error);
    find_function(handle, "curl_url_cleanup", library.url_cleanup, error);
  }
  if (!error.empty()) {
    named_logger("FBW")->error("Could not load {} ({}); nothing can be downloaded.", QEV_CURL_LIBRARY_NAME, error);
    return nullptr;
  }
  return &library;
}

#endif

}  // namespace

const CurlLibrary* curl_library() {
  // The static's initialisation runs once even when threads race for it. A failure is kept too:
  // later calls return nullptr without another attempt or log line.
  static const CurlLibrary* const library = load_curl_library();
  return library;
}
