#include "shell/page_uri.h"

namespace brackwen::shell {

std::string page_uri(std::string_view path) {
  std::string uri(kPageOrigin);
  if (path.empty() || path.front() != '/') uri += '/';
  uri += path;
  return uri;
}

std::optional<std::string> page_path_from_uri(std::string_view uri) {
  // WebKit hands us canonical URLs (scheme and host in lower case), so an exact prefix is enough;
  // the '/' after the host rules out "brackwen://launcher.example" and ports or user names.
  if (uri.size() <= kPageOrigin.size() || uri.substr(0, kPageOrigin.size()) != kPageOrigin ||
      uri[kPageOrigin.size()] != '/') {
    return std::nullopt;
  }
  std::string_view path = uri.substr(kPageOrigin.size());
  path = path.substr(0, path.find_first_of("?#"));
  return std::string(path);
}

std::string_view mime_type_of(std::string_view content_type) {
  std::string_view mime = content_type.substr(0, content_type.find(';'));
  while (!mime.empty() && (mime.back() == ' ' || mime.back() == '\t')) mime.remove_suffix(1);
  return mime;
}

}  // namespace brackwen::shell
