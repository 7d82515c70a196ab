// libFuzzer target: reads an archive from the input and every entry in it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zip/zip_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brackwen::zip;
  auto archive =
      ZipArchive::read(memory_zip_source(std::string(reinterpret_cast<const char*>(data), size)));
  if (!archive) return 0;
  char buffer[8192];
  for (std::size_t i = 0; i < archive->entries().size() && i < 256; ++i) {
    (void)archive->entries()[i].is_directory();
    (void)archive->entries()[i].unix_mode();
    auto reader = archive->open_entry(i);
    if (!reader) continue;
    // Declared sizes may be huge; the reader stops at them, this only bounds the time per input.
    std::size_t total = 0;
    while (total < (64u << 20)) {
      auto n = reader->read(buffer, sizeof buffer);
      if (!n || *n == 0) break;
      total += *n;
    }
  }
  return 0;
}
