/*
 * Supplies an archive's bytes from either a file or a string held in memory. The factory functions
 * at the end choose the class and fix the size that the source reports. Each read first checks its
 * range against that size, then delivers the whole range or fails, so a caller never has to handle
 * a short read.
 */
#include "zip/zip_source.h"

#include <cstring>
#include <optional>
#include <utility>

#include "platform/file_io.h"

namespace brackwen::zip {
namespace {

// Reads through the platform layer, whose files (unlike the standard streams on Windows) may be
// renamed while open: a download moves into the cache while its unpacking still reads it.
class FileSource final : public ZipSource {
 public:
  // file_ refers into owned_, so owned_ has to be declared, and thus initialised, before it.
  // Moving the finished object elsewhere would leave file_ pointing at the old place.
  FileSource(platform::File&& file, std::uint64_t size)
      : owned_(std::move(file)), file_(*owned_), size_(size) {}
  // Reads never move a file's position, so several sources can share one file.
  FileSource(platform::File& shared, std::uint64_t size) : file_(shared), size_(size) {}

  std::uint64_t size() const override { return size_; }

  Status read_at(std::uint64_t offset, char* buffer, std::size_t length) override {
    // Subtracting instead of adding avoids wrap-around on huge offsets: with size 100, offset 90
    // and length 20, 20 > 10 is refused.
    if (offset > size_ || length > size_ - offset) {
      return fail("read past the end of the archive");
    }
    while (length != 0) {
      BRACKWEN_TRY_ASSIGN(count, file_.read_at(offset, buffer, length));
      // A count of zero makes no progress, so without this exit the loop would never end.
      if (count == 0) return fail("the archive file shrank while it was being read");
      offset += count;
      buffer += count;
      length -= count;
    }
    return {};
  }

 private:
  std::optional<platform::File> owned_;
  platform::File& file_;
  std::uint64_t size_;
};

class MemorySource final : public ZipSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}

  std::uint64_t size() const override { return bytes_.size(); }

  Status read_at(std::uint64_t offset, char* buffer, std::size_t length) override {
    if (offset > bytes_.size() || length > bytes_.size() - offset) {
      return fail("read past the end of the archive");
    }
    if (length != 0) std::memcpy(buffer, bytes_.data() + offset, length);
    return {};
  }

 private:
  std::string bytes_;
};

}  // namespace

Result<std::unique_ptr<ZipSource>> open_zip_file(const std::filesystem::path& path) {
  BRACKWEN_TRY_ASSIGN(file, platform::File::open_for_reading(path));
  BRACKWEN_TRY_ASSIGN(size, file.size());
  return std::unique_ptr<ZipSource>(std::make_unique<FileSource>(std::move(file), size));
}

Result<std::unique_ptr<ZipSource>> open_growing_zip_file(const std::filesystem::path& path,
                                                         std::uint64_t final_size) {
  BRACKWEN_TRY_ASSIGN(file, platform::File::open_for_reading(path));
  // The promised size stands in for the current one, so offsets beyond what is written so far
  // still pass the range check.
  return std::unique_ptr<ZipSource>(std::make_unique<FileSource>(std::move(file), final_size));
}

std::unique_ptr<ZipSource> shared_file_source(platform::File& file, std::uint64_t size) {
  return std::make_unique<FileSource>(file, size);
}

std::unique_ptr<ZipSource> memory_zip_source(std::string bytes) {
  return std::make_unique<MemorySource>(std::move(bytes));
}

}  // namespace brackwen::zip
