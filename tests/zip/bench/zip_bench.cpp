// Measures how fast entries are read, against the codec library alone on the same data, in
// processor time (the machine is shared, so wall time says little).
//   zip_bench ARCHIVE          read every entry through the reader in 8 KiB chunks
//   zip_bench ARCHIVE --codec  inflate (deflate) or decompress (Zstandard) the entries' data
//                              from memory with the library alone, no CRC, no file reads
//   zip_bench --make OUT.zip deflate|zstd FILE   write FILE as one entry with our writer
#include <ctime>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>
#include <zstd.h>

#include "zip/zip_reader.h"
#include "zip/zip_writer.h"

using namespace brackwen::zip;

namespace {

// Loads the entry's compressed bytes into memory before the clock starts, so the timed part is the
// decompression loop alone. Adds the decompressed byte count to `produced` and prints its own
// result line. Returns false if the file can't be opened or read, or if the method is neither
// deflate nor Zstandard; main then exits with 1.
bool codec_only(const ZipArchive& archive, const std::string& path, std::size_t index,
                std::uint64_t& produced) {
  const ZipEntry& entry = archive.entries()[index];
  auto source = open_zip_file(path);
  if (!source) return false;
  char header[30];
  if (!(*source)->read_at(entry.local_header_offset, header, 30)) return false;
  const auto le16 = [&](int at) {
    return static_cast<unsigned>(static_cast<unsigned char>(header[at]) |
                                 (static_cast<unsigned char>(header[at + 1]) << 8));
  };
  // A local header is 30 fixed bytes followed by the name and an extra field, whose lengths sit at
  // offsets 26 and 28. The lengths must come from the local header because the central directory's
  // extra field can differ in size. With a header at 0, a 4-byte name and no extra field, the data
  // starts at 34.
  const std::uint64_t data = entry.local_header_offset + 30 + le16(26) + le16(28);
  std::string compressed(entry.compressed_size, '\0');
  if (!(*source)->read_at(data, compressed.data(), compressed.size())) return false;
  std::vector<unsigned char> out(64 * 1024);
  const std::clock_t start = std::clock();
  if (entry.method == static_cast<std::uint16_t>(ZipMethod::deflate)) {
    z_stream z{};
    // Negative window bits select raw deflate with a 32 KiB window. ZIP entries carry no zlib
    // header or trailer, so a positive value would be rejected at the first bytes.
    inflateInit2(&z, -15);
    z.next_in = reinterpret_cast<Bytef*>(compressed.data());
    z.avail_in = static_cast<uInt>(compressed.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&z, Z_NO_FLUSH);
      // Counted before `rc` is tested, so the output of the call that returns Z_STREAM_END is
      // included.
      produced += out.size() - z.avail_out;
    }
    inflateEnd(&z);
  } else if (entry.method == static_cast<std::uint16_t>(ZipMethod::zstd)) {
    ZSTD_DCtx* context = ZSTD_createDCtx();
    ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
    while (in.pos < in.size) {
      // The output buffer starts over on each pass, so `o.pos` is the output of this pass alone.
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      if (ZSTD_isError(ZSTD_decompressStream(context, &o, &in))) break;
      produced += o.pos;
    }
    ZSTD_freeDCtx(context);
  } else {
    return false;
  }
  const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  std::printf("codec   %-30s %8.1f MB/s\n", entry.name.c_str(), produced / seconds / 1e6);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--make") == 0) {
    auto output = create_zip_output_file(argv[2]);
    if (!output) return 1;
    ZipWriter writer(std::move(*output));
    ZipEntryOptions options;
    options.name = "data";
    // Any word other than "zstd" selects deflate.
    options.method = std::strcmp(argv[3], "zstd") == 0 ? ZipMethod::zstd : ZipMethod::deflate;
    const auto added = writer.add_file(options, argv[4]);
    // `finish` runs only if the entry was added.
    if (!added || !writer.finish()) return 1;
    return 0;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: zip_bench ARCHIVE [--codec]\n");
    return 2;
  }
  const bool codec = argc > 2 && std::strcmp(argv[2], "--codec") == 0;
  auto archive = open_zip_archive(argv[1]);
  if (!archive) {
    std::fprintf(stderr, "%s\n", archive.error().c_str());
    return 1;
  }
  for (std::size_t i = 0; i < archive->entries().size(); ++i) {
    std::uint64_t total = 0;
    if (codec) {
      if (!codec_only(*archive, argv[1], i, total)) return 1;
      continue;
    }
    // The clock starts before `open_entry`, so this figure includes opening the entry, file reads
    // and checks.
    const std::clock_t start = std::clock();
    auto reader = archive->open_entry(i);
    if (!reader) {
      std::fprintf(stderr, "%s\n", reader.error().c_str());
      return 1;
    }
    char buffer[8192];
    for (;;) {
      auto n = reader->read(buffer, sizeof buffer);
      if (!n) {
        std::fprintf(stderr, "%s\n", n.error().c_str());
        return 1;
      }
      // Zero bytes marks the end of the entry; failures arrive as an empty result instead.
      if (*n == 0) break;
      total += *n;
    }
    const double seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    std::printf("reader  %-30s %8.1f MB/s\n", archive->entries()[i].name.c_str(),
                total / seconds / 1e6);
  }
  return 0;
}
