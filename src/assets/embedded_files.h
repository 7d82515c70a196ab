#pragma once

#include <cstddef>
#include <string_view>

namespace brackwen::assets::detail {

// One page file as the build stored it: zlib-compressed bytes and the size they inflate to.
struct EmbeddedFile {
  std::string_view path;
  const unsigned char* data;
  std::size_t compressed_size;
  std::size_t size;
};

// Written at build time from the ui/ folder (see embed_page_files.py).
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

}  // namespace brackwen::assets::detail
