#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brackwen::shell {

// The page is served from a scheme of our own, so it has an origin no web site can share.
inline constexpr std::string_view kPageScheme = "brackwen";
inline constexpr std::string_view kPageOrigin = "brackwen://launcher";

// The address of the page file at `path` ("/index.html" -> "brackwen://launcher/index.html").
std::string page_uri(std::string_view path);

// The page file path that `uri` names ("/src/main.js"), without query or fragment; nullopt when
// `uri` lies outside the page's origin.
std::optional<std::string> page_path_from_uri(std::string_view uri);

// The MIME type of a content type ("text/css; charset=utf-8" -> "text/css").
std::string_view mime_type_of(std::string_view content_type);

}  // namespace brackwen::shell
