/*
 * Implements File and the path functions on Windows over C runtime descriptors. open_crt_file
 * opens a system handle and wraps it in a descriptor, which a File then owns until it is closed or
 * moved from and holds -1. Sequential reads and writes go through the runtime, while positioned
 * ones, the size and the flush borrow the system handle beneath. The layer decides where an error
 * is found: errno after a runtime call, GetLastError after a system call.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

#include "platform/crt_file.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/wide_text.h"

namespace brackwen::platform {
namespace {

// One read or write of the runtime takes an unsigned int count.
constexpr std::size_t kLargestTransfer = INT_MAX;

}  // namespace

// Translates the runtime's flags into CreateFileW's access and disposition. The null security
// argument is what keeps child processes from inheriting the handle.
Result<int> open_crt_file(const std::filesystem::path& path, int flags) {
  // _O_RDONLY is 0, so reading is what remains when neither of the other modes is set.
  const int mode = flags & (_O_RDONLY | _O_WRONLY | _O_RDWR);
  const DWORD access = mode == _O_RDWR     ? GENERIC_READ | GENERIC_WRITE
                       : mode == _O_WRONLY ? GENERIC_WRITE
                                           : GENERIC_READ;
  const bool create = (flags & _O_CREAT) != 0;
  // Order matters: _O_EXCL is tested before _O_TRUNC, because CREATE_ALWAYS would replace a file
  // that exclusive creation must refuse. For example, _O_CREAT | _O_TRUNC gives CREATE_ALWAYS, and
  // _O_CREAT alone gives OPEN_ALWAYS, which keeps the content.
  const DWORD disposition = create && (flags & _O_EXCL) ? CREATE_NEW
                            : create && (flags & _O_TRUNC) ? CREATE_ALWAYS
                            : create                       ? OPEN_ALWAYS
                            : (flags & _O_TRUNC)           ? TRUNCATE_EXISTING
                                                           : OPEN_EXISTING;
  // Sharing delete as well lets an open file be renamed or removed, as on POSIX: the launcher
  // moves a download into place while the unpacking still reads it.
  const HANDLE handle =
      ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(last_windows_error_text());
  // On success the descriptor owns the handle, and _close releases both. _O_APPEND is passed on
  // because the runtime does the appending; CreateFileW was told nothing of it.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), mode | (flags & _O_APPEND));
  // No descriptor took the handle over, so it has to be closed here.
  if (fd < 0) {
    ::CloseHandle(handle);
    return fail(system_error_text(errno));
  }
  return fd;
}

Status flush_crt_file(int fd) {
  // The handle is only borrowed and must not be closed here; it still belongs to the descriptor.
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return fail(system_error_text(errno));
  if (!::FlushFileBuffers(handle)) return fail(last_windows_error_text());
  return {};
}

Result<File> File::open_for_reading(const std::filesystem::path& path) {
  BRACKWEN_TRY_ASSIGN(fd, open_crt_file(path, _O_RDONLY));
  return File(fd);
}

Result<File> File::open_for_writing(const std::filesystem::path& path, ExistingContent existing,
                                    unsigned /*permissions: no Unix mode bits on Windows*/) {
  // For Keep these flags lead to OPEN_ALWAYS, so the existing bytes stay and writing starts at
  // offset 0.
  int flags = _O_WRONLY | _O_CREAT;
  if (existing == ExistingContent::Truncate) flags |= _O_TRUNC;
  if (existing == ExistingContent::Append) flags |= _O_APPEND;
  BRACKWEN_TRY_ASSIGN(fd, open_crt_file(path, flags));
  return File(fd);
}

Result<File> File::create_in_memory(const char*) {
  return fail("Files held only in memory are not available on this system.");
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  // Assigning a File to itself must not close the descriptor it goes on holding.
  if (this != &other) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::_close(fd_);
}

Result<std::size_t> File::read(char* buffer, std::size_t length) {
  // A longer request is cut to INT_MAX bytes, which also fits the int that _read returns; the
  // caller just sees a short read.
  const int count = ::_read(fd_, buffer, static_cast<unsigned>(std::min(length, kLargestTransfer)));
  if (count < 0) return fail(system_error_text(errno));
  return static_cast<std::size_t>(count);
}

Result<std::size_t> File::read_at(std::uint64_t offset, char* buffer, std::size_t length) {
  OVERLAPPED at{};
  // The 64-bit offset travels as two 32-bit halves: 0x100000005 becomes Offset 5 and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD count = 0;
  const auto chunk = static_cast<DWORD>(std::min(length, kLargestTransfer));
  if (!::ReadFile(reinterpret_cast<HANDLE>(::_get_osfhandle(fd_)), buffer, chunk, &count, &at)) {
    const DWORD error = ::GetLastError();
    // With an OVERLAPPED, a read starting at or past the end fails with this error, which is
    // turned into the 0 that callers expect there.
    if (error == ERROR_HANDLE_EOF) return std::size_t{0};
    return fail(windows_error_text(error));
  }
  return static_cast<std::size_t>(count);
}

Result<std::uint64_t> File::size() const {
  LARGE_INTEGER length{};
  if (!::GetFileSizeEx(reinterpret_cast<HANDLE>(::_get_osfhandle(fd_)), &length)) {
    return fail(last_windows_error_text());
  }
  return static_cast<std::uint64_t>(length.QuadPart);
}

Status File::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // A 3 GiB view takes at least two rounds: at most 2147483647 bytes first, then the remaining
    // 1073741825.
    const auto chunk = static_cast<unsigned>(std::min(bytes.size(), kLargestTransfer));
    const int count = ::_write(fd_, bytes.data(), chunk);
    if (count < 0) return fail(system_error_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return {};
}

Status File::write_at(uint64_t offset, std::string_view bytes) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
  while (!bytes.empty()) {
    // Built anew in each round, because the offset has moved on by what the last write took and
    // may have crossed a 4 GiB boundary.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD count = 0;
    const auto chunk = static_cast<DWORD>(std::min(bytes.size(), kLargestTransfer));
    if (!::WriteFile(handle, bytes.data(), chunk, &count, &at)) return fail(last_windows_error_text());
    bytes.remove_prefix(count);
    offset += count;
  }
  return {};
}

Status File::flush_data() { return flush_crt_file(fd_); }

// Windows has no request that starts writing back without waiting for it; the flush does it all.
void File::start_writeback(uint64_t, uint64_t) {}

Status File::close() {
  // -1 is stored before the result is known, so the destructor leaves the descriptor alone even
  // when closing fails.
  if (::_close(std::exchange(fd_, -1)) != 0) return fail(system_error_text(errno));
  return {};
}

Result<std::optional<FileInfo>> query_file(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
    const DWORD error = ::GetLastError();
    // A missing path is an answer, not a failure.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
        error == ERROR_INVALID_NAME || error == ERROR_DIRECTORY) {
      return std::optional<FileInfo>();
    }
    return fail(windows_error_text(error));
  }
  FileInfo found;
  // The directory bit is tested first, and whatever is neither directory nor device counts as a
  // regular file.
  found.kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileInfo::Kind::Directory
               : (data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE)  ? FileInfo::Kind::Other
                                                                  : FileInfo::Kind::Regular;
  // The cast must come before the shift, since a 32-bit value cannot be shifted by 32. High 1 and
  // low 5 give 4294967301.
  found.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return std::optional<FileInfo>(found);
}

// Tries the directory itself first and turns to the parents only when the path to it is missing,
// so an existing parent costs a single creation call.
Status create_directories_shared(const std::filesystem::path& directory) {
  if (directory.empty()) return {};
  if (::CreateDirectoryW(directory.c_str(), nullptr)) return {};
  DWORD error = ::GetLastError();
  // A path that equals its own parent is a root, where the recursion has to end.
  if (error == ERROR_PATH_NOT_FOUND && directory.has_parent_path() &&
      directory.parent_path() != directory) {
    BRACKWEN_TRY(create_directories_shared(directory.parent_path()));
    if (::CreateDirectoryW(directory.c_str(), nullptr)) return {};
    // Another process may have created the directory since the first try, so the new error, not
    // the old one, goes to the check below.
    error = ::GetLastError();
  }
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_ACCESS_DENIED) {
    // A drive root answers "access denied" to being created; it is there all the same.
    const DWORD attributes = ::GetFileAttributesW(directory.c_str());
    // A file of the same name also gives ERROR_ALREADY_EXISTS, so the directory attribute decides.
    // Otherwise the creation error, saved before this query, is the one reported.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
  }
  return fail(windows_error_text(error));
}

}  // namespace brackwen::platform
