#include "cloud/curl_library.h"

#include <string>

#include <spdlog/spdlog.h>

#include "core/logging.h"

#ifndef _WIN32
#include <dlfcn.h>
#endif

#ifndef QEV_CURL_LIBRARY_NAME
#define QEV_CURL_LIBRARY_NAME "libcurl.so.4"
#endif

namespace {

#ifdef _WIN32

const CurlLibrary* load_curl_library() {
  static const CurlLibrary library{&curl_easy_init,     &curl_easy_setopt,  &curl_easy_perform, &curl_easy_getinfo,
                                   &curl_easy_strerror, &curl_easy_cleanup, &curl_easy_escape,  &curl_free};
  return &library;
}

#else

// Looks `name` up in `handle` into `function`; records the first failure.
template <typename Function>
void find_function(void* handle, const char* name, Function& function, std::string& error) {
  function = reinterpret_cast<Function>(::dlsym(handle, name));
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
    find_function(handle, "curl_easy_perform", library.easy_perform, error);
    find_function(handle, "curl_easy_getinfo", library.easy_getinfo, error);
    find_function(handle, "curl_easy_strerror", library.easy_strerror, error);
    find_function(handle, "curl_easy_cleanup", library.easy_cleanup, error);
    find_function(handle, "curl_easy_escape", library.easy_escape, error);
    find_function(handle, "curl_free", library.free, error);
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
  static const CurlLibrary* const library = load_curl_library();
  return library;
}
