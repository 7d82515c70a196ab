// Writes small archives of every kind the reader knows into a directory, as the fuzzer's seeds.
#include <cstdio>
#include <filesystem>
#include <string>

#include "zip/zip_writer.h"

using namespace brackwen::zip;

namespace {

// Writes one archive: an optional directory entry, an entry of repetitive text, then a short entry
// under the same name with ".2" added. `finish` comes last, after the entries are complete. Any
// failed step returns false.
bool write_seed(const std::filesystem::path& path, ZipEntryOptions options, bool with_dir) {
  auto output = create_zip_output_file(path);
  if (!output) return false;
  ZipWriter writer(std::move(*output));
  if (with_dir && !writer.add_directory("dir", 040755)) return false;
  std::string text;
  for (int i = 0; i < 40; ++i) text += "brackwen launcher entry " + std::to_string(i * i) + "\n";
  if (!writer.add_entry(options, text)) return false;
  options.name += ".2";
  return writer.add_entry(options, "short") && writer.finish();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  const ZipMethod methods[] = {ZipMethod::stored, ZipMethod::deflate, ZipMethod::bzip2,
                               ZipMethod::lzma,   ZipMethod::xz,      ZipMethod::zstd};
  int n = 0;
  for (const ZipMethod method : methods) {
    // Variant 0 is a plain archive, variant 1 adds a data descriptor and forced ZIP64 fields, and
    // variant 2 uses a code page 437 name. Variants 1 and 2 also get a directory entry. Six
    // methods times three variants give seed-0.zip to seed-17.zip.
    for (int variant = 0; variant < 3; ++variant) {
      ZipEntryOptions options;
      // Byte 0x82 is é in code page 437 and is not valid UTF-8 here.
      options.name = variant == 2 ? "dir/caf\x82.txt" : "dir/file.txt";
      options.name_encoding = variant == 2 ? ZipNameEncoding::cp437 : ZipNameEncoding::utf8;
      options.method = method;
      options.level = 1;
      options.data_descriptor = variant == 1;
      options.zip64 = variant == 1 ? Zip64Mode::always : Zip64Mode::as_needed;
      options.unix_mode = 0100644;
      if (!write_seed(dir / ("seed-" + std::to_string(n++) + ".zip"), options, variant != 0)) {
        std::fprintf(stderr, "could not write seed %d\n", n);
        return 1;
      }
    }
  }
  return 0;
}
