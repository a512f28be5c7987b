#pragma once
// libcurl, reached through a table of its functions.
//
// On Linux the library is opened when the first download needs it, not when
// the program starts: libcurl pulls in some thirty shared libraries (TLS,
// Kerberos, LDAP, ...) whose loading cost more CPU than everything else a
// create or convert run does at start. On Windows the import library links it
// as usual. The library is looked up like any other dependency (the system's
// library path); nothing is ever loaded from the working directory.

#include <curl/curl.h>

struct CurlLibrary {
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_escape) easy_escape;
  decltype(&curl_free) free;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_setopt) multi_setopt;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_url) url;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_cleanup) url_cleanup;
};

// The library's functions, or nullptr when it cannot be loaded; that is
// logged once at error level on "FBW" with the reason.
const CurlLibrary* curl_library();
