// Times the two ways the installer can inflate a deflate entry into a file, wall clock:
// streaming through the reader in 256 KiB chunks written with write(), and decoding the whole
// entry in one call from the mapped archive into a mapped file. Both check size and CRC-32.
//   inflate_bench ARCHIVE OUT_DIR [MIN_SIZE]
// Entries of MIN_SIZE bytes or more (default 1 MiB) are grouped by size class and each way's
// total time per class is printed with their ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "platform/file_io.h"
#include "platform/memory_map.h"
#include "zip/zip_reader.h"

using namespace brackwen;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kChunk = 256 * 1024;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool streamed(const zip::ZipArchive& archive, std::size_t index, const std::string& out) {
  auto reader = archive.open_entry(index);
  auto file = platform::File::open_for_writing(out, platform::ExistingContent::Truncate);
  if (!reader || !file) return false;
  const auto buffer = std::make_unique<char[]>(kChunk);
  for (;;) {
    auto n = reader->read(buffer.get(), kChunk);
    if (!n) {
      std::fprintf(stderr, "%s\n", n.error().c_str());
      return false;
    }
    if (*n == 0) break;
    if (!file->write_all({buffer.get(), *n})) return false;
  }
  return static_cast<bool>(file->close());
}

bool whole(const zip::ZipArchive& archive, const platform::MappedFile& package, std::size_t index,
           const std::string& out) {
  const auto& entry = archive.entries()[index];
  auto data = archive.locate_entry_data(index);
  if (!data) return false;
  auto file = platform::MappedFile::create_for_writing(out, entry.uncompressed_size, 0644);
  if (!file) return false;
  auto decoded = zip::decode_whole_entry(
      entry, package.bytes().subspan(data->offset, entry.compressed_size), file->writable());
  if (!decoded) {
    std::fprintf(stderr, "%s\n", decoded.error().c_str());
    return false;
  }
  return static_cast<bool>(file->close());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: inflate_bench ARCHIVE OUT_DIR [MIN_SIZE]\n");
    return 2;
  }
  const std::string out = std::string(argv[2]) + "/inflate-bench.out";
  const std::uint64_t min_size = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1 << 20;
  auto archive = zip::open_zip_archive(argv[1]);
  auto package = platform::MappedFile::map_for_reading(argv[1]);
  if (!archive || !package) {
    std::fprintf(stderr, "could not open %s\n", argv[1]);
    return 1;
  }
  struct Totals {
    int entries = 0;
    std::uint64_t bytes = 0;
    double streamed = 0;
    double whole = 0;
  };
  std::map<std::uint64_t, Totals> classes;  // by power-of-two size class in MiB
  for (std::size_t i = 0; i < archive->entries().size(); ++i) {
    const auto& entry = archive->entries()[i];
    if (entry.uncompressed_size < min_size || !zip::decodes_whole(entry)) continue;
    std::uint64_t size_class = 1;
    while (size_class * 2 <= (entry.uncompressed_size >> 20)) size_class *= 2;
    Totals& totals = classes[size_class];
    ++totals.entries;
    totals.bytes += entry.uncompressed_size;
    auto start = Clock::now();
    if (!streamed(*archive, i, out)) return 1;
    totals.streamed += seconds_since(start);
    start = Clock::now();
    if (!whole(*archive, *package, i, out)) return 1;
    totals.whole += seconds_since(start);
  }
  std::remove(out.c_str());
  for (const auto& [size_class, totals] : classes) {
    std::printf("entries >= %4llu MiB: %5d entries, %8.1f MB: streaming %.3f s, whole-entry %.3f s, ratio %.2f\n",
                static_cast<unsigned long long>(size_class), totals.entries, totals.bytes / 1e6,
                totals.streamed, totals.whole, totals.whole / totals.streamed);
  }
  return 0;
}
