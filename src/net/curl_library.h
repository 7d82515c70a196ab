#pragma once

#include <curl/curl.h>

#include <thread>

#include "core/result.h"

namespace brackwen::net {

// The functions of the HTTP library that the client calls.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// The library's functions where this build finds them: linked into the program, or loaded from
// the shared library. Fails with the reason it could not be loaded.
Result<CurlLibrary> load_curl_library();

// The library, loaded and initialised once for the whole process, on first use.
const Result<CurlLibrary>& curl_library();

// Loads the library on a thread of its own while the program goes on, so that the first request
// finds it ready: loading it and the libraries it needs is most of a command's start-up. Waits
// for that thread when it goes away.
class CurlPreload {
 public:
  CurlPreload();
  CurlPreload(const CurlPreload&) = delete;
  CurlPreload& operator=(const CurlPreload&) = delete;
  ~CurlPreload();

 private:
  std::thread thread_;
};

}  // namespace brackwen::net
