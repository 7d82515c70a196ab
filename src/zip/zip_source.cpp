#include "zip/zip_source.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include "platform/files.h"

namespace brackwen::zip {
namespace {

std::string last_system_error() {
  // The standard streams report failures without a reason; errno from the underlying call
  // is the best reason available, and a plain phrase stands in when there is none.
  const int error_number = errno;
  return error_number != 0 ? platform::system_error_text(error_number)
                           : std::string("Input/output error");
}

class FileSource final : public ZipSource {
 public:
  FileSource(std::ifstream stream, std::uint64_t size) : stream_(std::move(stream)), size_(size) {}

  std::uint64_t size() const override { return size_; }

  Status read_at(std::uint64_t offset, char* buffer, std::size_t length) override {
    if (offset > size_ || length > size_ - offset) {
      return fail("read past the end of the archive");
    }
    if (length == 0) return {};
    stream_.clear();
    errno = 0;
    stream_.seekg(static_cast<std::streamoff>(offset));
    stream_.read(buffer, static_cast<std::streamsize>(length));
    if (!stream_ || static_cast<std::size_t>(stream_.gcount()) != length) {
      if (stream_.eof()) return fail("the archive file shrank while it was being read");
      return fail(last_system_error());
    }
    return {};
  }

 private:
  std::ifstream stream_;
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

Result<std::ifstream> open_unbuffered(const std::filesystem::path& path) {
  errno = 0;
  std::ifstream stream;
  // Reads come in large chunks of their own; a stream buffer would only add a copy.
  stream.rdbuf()->pubsetbuf(nullptr, 0);
  stream.open(path, std::ios::binary);
  if (!stream) return fail(last_system_error());
  return stream;
}

}  // namespace

Result<std::unique_ptr<ZipSource>> open_zip_file(const std::filesystem::path& path) {
  BRACKWEN_TRY_ASSIGN(stream, open_unbuffered(path));
  errno = 0;
  stream.seekg(0, std::ios::end);
  const std::streamoff end = stream.tellg();
  if (!stream || end < 0) return fail(last_system_error());
  return std::unique_ptr<ZipSource>(
      std::make_unique<FileSource>(std::move(stream), static_cast<std::uint64_t>(end)));
}

Result<std::unique_ptr<ZipSource>> open_growing_zip_file(const std::filesystem::path& path,
                                                         std::uint64_t final_size) {
  BRACKWEN_TRY_ASSIGN(stream, open_unbuffered(path));
  return std::unique_ptr<ZipSource>(std::make_unique<FileSource>(std::move(stream), final_size));
}

std::unique_ptr<ZipSource> memory_zip_source(std::string bytes) {
  return std::make_unique<MemorySource>(std::move(bytes));
}

}  // namespace brackwen::zip
