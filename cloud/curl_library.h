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
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_escape) easy_escape;
  decltype(&curl_free) free;
};

// The library's functions, or nullptr when it cannot be loaded; that is
// logged once at error level on "FBW" with the reason.
const CurlLibrary* curl_library();
