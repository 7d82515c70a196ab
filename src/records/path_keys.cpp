/*
 * Splits relative paths into views of the caller's text, which must outlive them, and joins them
 * into one lookup spelling.
 */
#include "records/path_keys.h"

namespace brackwen::records {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::vector<std::string_view> path_key_components(std::string_view relative) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= relative.size(); ++i) {
    // Index size() acts as a final separator, so "a/b" yields "b" at i = 3; ".." stays unresolved.
    if (i == relative.size() || is_separator(relative[i])) {
      const auto part = relative.substr(start, i - start);
      if (!part.empty() && part != ".") parts.push_back(part);
      start = i + 1;
    }
  }
  return parts;
}

std::string relative_path_key(std::string_view relative) {
  std::string key;
  for (auto part : path_key_components(relative)) {
    if (!key.empty()) key += '/';
    key.append(part);
  }
  return key;
}

}  // namespace brackwen::records
