/*
 * Loads the HTTP library and runs its global set-up once per process, keeping the outcome, even a
 * returned failure, for later callers.
 */
#include "net/curl_library.h"

#include <mutex>
#include <system_error>

namespace brackwen::net {

const Result<CurlLibrary>& curl_library() {
  static std::once_flag once;
  static Result<CurlLibrary> library = fail("not loaded");
  // If the preload thread is still loading, a first request blocks here until the result is
  // complete.
  std::call_once(once, [] {
    library = load_curl_library();
    if (library && library->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      library = fail("the HTTP library could not be initialised");
    }
  });
  return library;
}

CurlPreload::CurlPreload() {
  try {
    thread_ = std::thread([] { (void)curl_library(); });
  } catch (const std::system_error&) {
    // The first request loads it instead.
  }
}

CurlPreload::~CurlPreload() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace brackwen::net
