/*
 * Looks up page files in the table built into the executable and inflates the one asked for on
 * each call, keeping no cache. A lookup compares paths exactly, unpacks the match and picks its
 * content type from the file ending.
 */
#include "assets/page_files.h"

#include <zlib.h>

#include "assets/embedded_files.h"

namespace brackwen::assets {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The web view refuses module scripts and style sheets served with any other type.
std::string_view content_type_for(std::string_view path) {
  if (ends_with(path, ".html")) return "text/html; charset=utf-8";
  if (ends_with(path, ".js")) return "text/javascript; charset=utf-8";
  if (ends_with(path, ".css")) return "text/css; charset=utf-8";
  if (ends_with(path, ".png")) return "image/png";
  if (ends_with(path, ".json")) return "application/json";
  return "application/octet-stream";
}

std::optional<std::string> inflate_file(const detail::EmbeddedFile& file) {
  // An empty file is answered without asking zlib to write into a zero-length buffer.
  if (file.size == 0) return std::string();
  std::string bytes(file.size, '\0');
  uLongf length = static_cast<uLongf>(file.size);
  const int result = uncompress(reinterpret_cast<Bytef*>(bytes.data()), &length, file.data,
                                static_cast<uLong>(file.compressed_size));
  // zlib sets length to what it really wrote, so a stream that ends short of the recorded size is
  // refused too.
  if (result != Z_OK || length != file.size) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<PageFile> find_page_file(std::string_view path) {
  for (std::size_t i = 0; i < detail::kEmbeddedFileCount; ++i) {
    const detail::EmbeddedFile& file = detail::kEmbeddedFiles[i];
    if (file.path != path) continue;
    auto bytes = inflate_file(file);
    if (!bytes) return std::nullopt;
    // The path handed back is the table's own, so it does not depend on how long the caller's text
    // lives.
    return PageFile{file.path, content_type_for(file.path), std::move(*bytes)};
  }
  return std::nullopt;
}

std::vector<std::string_view> page_file_paths() {
  std::vector<std::string_view> paths;
  for (std::size_t i = 0; i < detail::kEmbeddedFileCount; ++i) paths.push_back(detail::kEmbeddedFiles[i].path);
  return paths;
}

}  // namespace brackwen::assets
