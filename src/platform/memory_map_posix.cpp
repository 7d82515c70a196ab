#include "platform/memory_map.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/files.h"

namespace brackwen::platform {
namespace {

// Maps `size` bytes of an open descriptor; an empty file needs no mapping.
Result<std::uint8_t*> map_descriptor(int fd, std::size_t size, bool writable) {
  if (size == 0) return static_cast<std::uint8_t*>(nullptr);
  void* data = ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) return fail(system_error_text(errno));
  return static_cast<std::uint8_t*>(data);
}

Status close_after_error(int fd, int error_number) {
  ::close(fd);
  return fail(system_error_text(error_number));
}

}  // namespace

Result<MappedFile> MappedFile::map_for_reading(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(system_error_text(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(close_after_error(fd, errno).error());
  const auto size = static_cast<std::size_t>(info.st_size);
  auto data = map_descriptor(fd, size, false);
  if (!data) {
    ::close(fd);
    return fail(data.error());
  }
  // Entries are read front to back: read ahead generously and drop pages behind.
  if (*data != nullptr) (void)::madvise(*data, size, MADV_SEQUENTIAL);
  return MappedFile(fd, *data, size, false);
}

Result<MappedFile> MappedFile::create_for_writing(const std::filesystem::path& path, uint64_t size,
                                                  unsigned permissions) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC,
                        static_cast<mode_t>(permissions));
  if (fd < 0) return fail(system_error_text(errno));
  // A page written through a map to a disk without room kills the process; taking the room
  // first turns that into an error here.
  if (size != 0) {
    if (const int error = ::posix_fallocate(fd, 0, static_cast<off_t>(size)); error != 0) {
      return fail(close_after_error(fd, error).error());
    }
  }
  auto data = map_descriptor(fd, static_cast<std::size_t>(size), true);
  if (!data) {
    ::close(fd);
    return fail(data.error());
  }
  return MappedFile(fd, *data, static_cast<std::size_t>(size), true);
}

void MappedFile::release() {
  if (data_ != nullptr) ::munmap(data_, size_);
  if (fd_ >= 0) ::close(fd_);
  data_ = nullptr;
  fd_ = -1;
}

Status MappedFile::close() {
  if (data_ != nullptr && ::munmap(data_, size_) != 0) {
    const int error = errno;
    data_ = nullptr;
    release();
    return fail(system_error_text(error));
  }
  data_ = nullptr;
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return fail(system_error_text(errno));
  return {};
}

}  // namespace brackwen::platform
