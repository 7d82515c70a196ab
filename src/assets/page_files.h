#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::assets {

// One page file, decompressed from the copy built into the executable.
struct PageFile {
  std::string_view path;          // as served, e.g. "/index.html"
  std::string_view content_type;  // e.g. "text/html; charset=utf-8", "text/javascript; charset=utf-8"
  std::string bytes;
};

// The page file served at `path` ("/index.html", "/src/main.js", "/src/styles.css",
// "/assets/login_background.png", "/manifest.local.json"), or nullopt for any other path.
// Paths match byte for byte: no decoding, no case folding, no "." or ".." handling.
std::optional<PageFile> find_page_file(std::string_view path);

// The served paths of every embedded page file, in build order.
std::vector<std::string_view> page_file_paths();

}  // namespace brackwen::assets
