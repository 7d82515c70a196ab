/*
 * Writes a file under a temporary name and moves it to its final path only once it is complete.
 * Appended bytes collect in a buffer, and `overwrite` patches bytes already written, which lets
 * the ZIP writer use the file through `zip_output`. The order is writes, then `close`, then
 * `commit`; a file destroyed before a successful commit removes its temporary.
 */
#include "release/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "platform/files.h"

namespace brackwen::release {
namespace {

// Large enough that entry headers and small codec outputs do not each cost a system call.
constexpr std::size_t kBufferSize = 1 << 20;

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // `write` may take fewer bytes than asked, so the loop drops what was taken and sends the
    // rest.
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(platform::system_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

}  // namespace

// Holds a plain reference, so the `StagedFile` must outlive the sink and must not be moved while
// the sink is in use.
class StagedFile::ZipSink final : public zip::ZipOutput {
 public:
  explicit ZipSink(StagedFile& file) : file_(file) {}
  Status write(std::string_view bytes) override { return file_.write(bytes); }
  bool can_overwrite() const override { return true; }
  Status overwrite(std::uint64_t offset, std::string_view bytes) override {
    return file_.overwrite(offset, bytes);
  }

 private:
  StagedFile& file_;
};

Result<StagedFile> StagedFile::create(const std::filesystem::path& final_path) {
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  std::filesystem::path temporary = final_path;
  // The suffix is appended to the full path, which keeps both names in one directory so the later
  // rename stays on one filesystem. O_EXCL makes a name clash an error instead of reusing a file.
  temporary += ".partial-" + std::to_string(::getpid()) + "-" + std::to_string(stamp);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(platform::system_error_text(errno));
  return StagedFile(final_path, std::move(temporary), fd);
}

StagedFile::StagedFile(std::filesystem::path final_path, std::filesystem::path temporary, int fd)
    : final_(std::move(final_path)), temporary_(std::move(temporary)), fd_(fd) {
  buffer_.reserve(kBufferSize);
}

// The source is left with descriptor -1 and marked committed, so its destructor neither closes the
// file nor deletes the temporary now owned here.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : final_(std::move(other.final_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)),
      committed_(std::exchange(other.committed_, true)),
      buffer_(std::move(other.buffer_)) {}

StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temporary_.c_str());
}

std::unique_ptr<zip::ZipOutput> StagedFile::zip_output() { return std::make_unique<ZipSink>(*this); }

Status StagedFile::write(std::string_view bytes) {
  if (fd_ < 0) return fail("the file is already closed");
  // With 1,048,000 bytes buffered, a write of 1,000 would pass 1,048,576, so the buffer goes out
  // first and the new bytes start an empty one. Flushing before a large direct write keeps the
  // bytes in order.
  if (buffer_.size() + bytes.size() > kBufferSize) {
    BRACKWEN_TRY(flush_buffer());
    if (bytes.size() >= kBufferSize) return write_all(fd_, bytes);
  }
  buffer_.append(bytes);
  return {};
}

Status StagedFile::flush_buffer() {
  const Status written = write_all(fd_, buffer_);
  buffer_.clear();
  return written;
}

Status StagedFile::overwrite(std::uint64_t offset, std::string_view bytes) {
  if (fd_ < 0) return fail("the file is already closed");
  // The bytes may lie partly in the buffer; writing the buffer out first keeps this simple.
  BRACKWEN_TRY(flush_buffer());
  // `pwrite` leaves the file position alone, so later appends still land at the end.
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(platform::system_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
    offset += static_cast<std::uint64_t>(written);
  }
  return {};
}

Status StagedFile::close() {
  if (fd_ < 0) return fail("the file is already closed");
  Status result = flush_buffer();
  // Data is synced before `commit` can rename the file. The first error is kept, and the
  // descriptor is closed even after a failure.
  if (result && ::fsync(fd_) != 0) result = fail(platform::system_error_text(errno));
  if (::close(fd_) != 0 && result) result = fail(platform::system_error_text(errno));
  fd_ = -1;
  return result;
}

Status StagedFile::commit() {
  // Checks only that the descriptor is gone, so callers must stop if `close` returned an error. A
  // failed rename leaves `committed_` false, and the destructor then deletes the temporary.
  if (fd_ >= 0) return fail("the file is still open");
  if (::rename(temporary_.c_str(), final_.c_str()) != 0) {
    return fail(platform::system_error_text(errno));
  }
  committed_ = true;
  return {};
}

}  // namespace brackwen::release
