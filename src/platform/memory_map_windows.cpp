#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <utility>

#include "platform/crt_file.h"
#include "platform/files.h"
#include "platform/memory_map.h"
#include "platform/wide_text.h"

namespace brackwen::platform {
namespace {

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// Maps `size` bytes of an open file; an empty file needs no mapping. The view keeps the mapping
// object alive, so its handle is closed at once.
Result<std::uint8_t*> map_file(int fd, std::size_t size, bool writable) {
  if (size == 0) return static_cast<std::uint8_t*>(nullptr);
  const HANDLE mapping = ::CreateFileMappingW(handle_of(fd), nullptr,
                                              writable ? PAGE_READWRITE : PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return fail(last_windows_error_text());
  void* data = ::MapViewOfFile(mapping, writable ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, size);
  const DWORD error = ::GetLastError();
  ::CloseHandle(mapping);
  if (data == nullptr) return fail(windows_error_text(error));
  return static_cast<std::uint8_t*>(data);
}

// The answers of a file system that has no way to take room ahead of the data.
bool allocation_unsupported(DWORD error) {
  return error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION;
}

Status close_after(int fd, Status failure) {
  ::_close(fd);
  return failure;
}

}  // namespace

Result<MappedFile> MappedFile::map_for_reading(const std::filesystem::path& path) {
  BRACKWEN_TRY_ASSIGN(fd, open_crt_file(path, _O_RDONLY));
  LARGE_INTEGER length{};
  if (!::GetFileSizeEx(handle_of(fd), &length)) {
    return fail(close_after(fd, fail(last_windows_error_text())).error());
  }
  const auto size = static_cast<std::size_t>(length.QuadPart);
  auto data = map_file(fd, size, false);
  if (!data) return fail(close_after(fd, fail(data.error())).error());
  return MappedFile(fd, *data, size, false);
}

Result<MappedFile> MappedFile::create_for_writing(const std::filesystem::path& path, uint64_t size,
                                                  unsigned /*permissions: no Unix mode bits on Windows*/) {
  BRACKWEN_TRY_ASSIGN(fd, open_crt_file(path, _O_RDWR | _O_CREAT | _O_TRUNC));
  if (size != 0) {
    // A page written through a map to a disk without room raises an exception; taking the room
    // first turns that into an error here. A file system (or Wine) that cannot be asked for the
    // room ahead still takes it when the file is extended below, so only a real failure counts.
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(handle_of(fd), FileAllocationInfo, &allocation, sizeof allocation) &&
        !allocation_unsupported(::GetLastError())) {
      return fail(close_after(fd, fail(last_windows_error_text())).error());
    }
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFilePointerEx(handle_of(fd), end, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle_of(fd))) {
      return fail(close_after(fd, fail(last_windows_error_text())).error());
    }
  }
  auto data = map_file(fd, static_cast<std::size_t>(size), true);
  if (!data) return fail(close_after(fd, fail(data.error())).error());
  return MappedFile(fd, *data, static_cast<std::size_t>(size), true);
}

void MappedFile::release() {
  if (data_ != nullptr) ::UnmapViewOfFile(data_);
  if (fd_ >= 0) ::_close(fd_);
  data_ = nullptr;
  fd_ = -1;
}

Status MappedFile::close() {
  if (data_ != nullptr && !::UnmapViewOfFile(data_)) {
    const DWORD error = ::GetLastError();
    data_ = nullptr;
    release();
    return fail(windows_error_text(error));
  }
  data_ = nullptr;
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::_close(fd) != 0) return fail(system_error_text(errno));
  return {};
}

}  // namespace brackwen::platform
