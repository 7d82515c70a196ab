/*
 * Implements File and the path functions with Linux system calls. The open functions obtain a
 * descriptor that a File then owns, and -1 marks a File that was closed or moved from. Reads and
 * writes go straight to the kernel, with no buffer in between, and are repeated when a signal
 * interrupts them. Closing does not force data to the disk, so a writer that needs it there calls
 * flush_data before close.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/files.h"

namespace brackwen::platform {
namespace {

Result<int> open_descriptor(const std::filesystem::path& path, int flags, unsigned permissions) {
  // O_CLOEXEC keeps the descriptor out of programs started later by exec.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(permissions));
  if (fd < 0) return fail(system_error_text(errno));
  return fd;
}

}  // namespace

Result<File> File::open_for_reading(const std::filesystem::path& path) {
  BRACKWEN_TRY_ASSIGN(fd, open_descriptor(path, O_RDONLY, 0));
  return File(fd);
}

Result<File> File::open_for_writing(const std::filesystem::path& path, ExistingContent existing,
                                    unsigned permissions) {
  // Keep adds no flag: the existing bytes stay and writing starts at offset 0.
  int flags = O_WRONLY | O_CREAT;
  if (existing == ExistingContent::Truncate) flags |= O_TRUNC;
  if (existing == ExistingContent::Append) flags |= O_APPEND;
  BRACKWEN_TRY_ASSIGN(fd, open_descriptor(path, flags, permissions));
  return File(fd);
}

Result<File> File::create_in_memory(const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return fail(system_error_text(errno));
  return File(fd);
}

// The other File is left with -1, so only one of the two closes the descriptor.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test, assigning a File to itself would close its descriptor and then keep the
  // dead number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> File::read(char* buffer, std::size_t length) {
  for (;;) {
    const ssize_t count = ::read(fd_, buffer, length);
    // A short count is passed on as it is, so a caller that needs a full buffer has to read again.
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) return fail(system_error_text(errno));
  }
}

Result<std::size_t> File::read_at(std::uint64_t offset, char* buffer, std::size_t length) {
  for (;;) {
    const ssize_t count = ::pread(fd_, buffer, length, static_cast<off_t>(offset));
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) return fail(system_error_text(errno));
  }
}

Result<std::uint64_t> File::size() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return fail(system_error_text(errno));
  return static_cast<std::uint64_t>(info.st_size);
}

Status File::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(fd_, bytes.data(), bytes.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    // Drops what the kernel took and goes on with the rest: after 4096 of 10000 bytes, 5904
    // remain.
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return {};
}

Status File::write_at(uint64_t offset, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(count));
    // The offset moves along with the view: 4096 bytes written at 1000 put the next write at 5096.
    offset += static_cast<uint64_t>(count);
  }
  return {};
}

Status File::flush_data() {
  // fdatasync may leave out metadata that reading the data back does not need, such as the
  // modification time.
  if (::fdatasync(fd_) != 0) return fail(system_error_text(errno));
  return {};
}

void File::start_writeback(uint64_t offset, uint64_t length) {
  // A failure here only means the final flush does all the writing, as it would without the hint.
  (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

Status File::close() {
  // The member becomes -1 before the result is known, so the destructor does not close the same
  // number again after a failure; by then it could belong to another file.
  const int result = ::close(std::exchange(fd_, -1));
  if (result != 0) return fail(system_error_text(errno));
  return {};
}

// stat follows links, so a link whose target is gone also counts as nothing there.
Result<std::optional<FileInfo>> query_file(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // A missing path is an answer, not a failure.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileInfo>();
    return fail(system_error_text(errno));
  }
  FileInfo found;
  found.kind = S_ISREG(info.st_mode)   ? FileInfo::Kind::Regular
               : S_ISDIR(info.st_mode) ? FileInfo::Kind::Directory
                                       : FileInfo::Kind::Other;
  found.size = static_cast<uint64_t>(info.st_size);
  // The mask drops the file type and keeps the set-id and sticky bits: mode 0100755 gives 0755.
  found.permissions = static_cast<unsigned>(info.st_mode & 07777);
  return std::optional<FileInfo>(found);
}

// Tries the directory itself first and climbs only on ENOENT. With just "a" present, "a/b/c"
// fails, the recursion creates "a/b", and "a/b/c" is then tried again.
Status create_directories_shared(const std::filesystem::path& directory) {
  if (directory.empty()) return {};
  if (::mkdir(directory.c_str(), 0777) == 0) return {};
  int error = errno;
  // A root is its own parent, so the comparison ends the recursion there.
  if (error == ENOENT && directory.has_parent_path() && directory.parent_path() != directory) {
    BRACKWEN_TRY(create_directories_shared(directory.parent_path()));
    if (::mkdir(directory.c_str(), 0777) == 0) return {};
    error = errno;
  }
  // A plain file of that name gives EEXIST too, so only a directory found there counts as success.
  if (error == EEXIST) {
    struct stat info {};
    if (::stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
  }
  return fail(system_error_text(error));
}

}  // namespace brackwen::platform
