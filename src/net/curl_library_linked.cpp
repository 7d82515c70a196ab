#include "net/curl_library.h"

namespace brackwen::net {

// Linked into the program: nothing to load.
Result<CurlLibrary> load_curl_library() {
  return CurlLibrary{&::curl_global_init, &::curl_easy_init,     &::curl_easy_setopt,
                     &::curl_easy_perform, &::curl_easy_getinfo, &::curl_easy_strerror,
                     &::curl_easy_cleanup, &::curl_slist_append,  &::curl_slist_free_all};
}

}  // namespace brackwen::net
