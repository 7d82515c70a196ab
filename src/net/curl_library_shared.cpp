/*
 * Builds the function table at run time by looking up each symbol in the shared library, and
 * returns it only once every lookup has succeeded.
 */
#include "net/curl_library.h"

#include "platform/loadable_module.h"

namespace brackwen::net {
namespace {

// The shared library's name as the system's package installs it, with the ABI it promises.
constexpr const char* kCurlModule = "libcurl.so.4";

// Function is deduced from the table field passed in, so the cast takes its signature from curl's
// header. The compiler cannot compare the name with the field: each string must name the function
// its field was declared from.
template <typename Function>
Status resolve(const char* name, Function& function) {
  BRACKWEN_TRY_ASSIGN(address, platform::load_module_function(kCurlModule, name));
  function = reinterpret_cast<Function>(address);
  return {};
}

}  // namespace

Result<CurlLibrary> load_curl_library() {
  CurlLibrary library{};
  BRACKWEN_TRY(resolve("curl_global_init", library.global_init));
  BRACKWEN_TRY(resolve("curl_easy_init", library.easy_init));
  BRACKWEN_TRY(resolve("curl_easy_setopt", library.easy_setopt));
  BRACKWEN_TRY(resolve("curl_easy_perform", library.easy_perform));
  BRACKWEN_TRY(resolve("curl_easy_getinfo", library.easy_getinfo));
  BRACKWEN_TRY(resolve("curl_easy_strerror", library.easy_strerror));
  BRACKWEN_TRY(resolve("curl_easy_cleanup", library.easy_cleanup));
  BRACKWEN_TRY(resolve("curl_slist_append", library.slist_append));
  BRACKWEN_TRY(resolve("curl_slist_free_all", library.slist_free_all));
  return library;
}

}  // namespace brackwen::net
