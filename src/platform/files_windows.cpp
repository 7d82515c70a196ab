#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <system_error>

#include "platform/crt_file.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/replacement_name.h"
#include "platform/wide_text.h"

namespace brackwen::platform {
namespace {

enum class Durability { Cached, Flushed };

Status write_to(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const auto chunk = static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1u << 30));
    const int count = ::_write(fd, bytes.data(), chunk);
    if (count < 0) return fail(system_error_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return {};
}

// Writes and closes the file just opened as `fd`.
Status fill_and_close(int fd, std::string_view bytes, Durability durability) {
  Status written = write_to(fd, bytes);
  if (written && durability == Durability::Flushed) written = flush_crt_file(fd);
  if (::_close(fd) != 0 && written) written = fail(system_error_text(errno));
  return written;
}

Status write_new_file(const std::filesystem::path& path, std::string_view bytes, int extra_flags,
                      Durability durability) {
  BRACKWEN_TRY_ASSIGN(fd, open_crt_file(path, _O_WRONLY | _O_CREAT | extra_flags));
  return fill_and_close(fd, bytes, durability);
}

// The directory's own handle; only backup semantics lets CreateFileW open a directory.
HANDLE open_directory(const std::filesystem::path& directory) {
  return ::CreateFileW(directory.c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

Status flush_existing_file(const std::filesystem::path& file) {
  const HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(last_windows_error_text());
  Status flushed;
  if (!::FlushFileBuffers(handle)) flushed = fail(last_windows_error_text());
  ::CloseHandle(handle);
  return flushed;
}

}  // namespace

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  BRACKWEN_TRY_ASSIGN(file, File::open_for_reading(path));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    BRACKWEN_TRY_ASSIGN(count, file.read(buffer, sizeof buffer));
    if (count == 0) break;
    bytes.append(buffer, count);
  }
  return bytes;
}

Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes) {
  return write_new_file(path, bytes, _O_TRUNC, Durability::Cached);
}

Status replace_file_contents(const std::filesystem::path& path, std::string_view bytes) {
  return place_file_contents(path, bytes);
}

Status place_file_contents(const std::filesystem::path& path, std::string_view bytes) {
  const auto temporary = replacement_temp_path(path);
  if (auto written = write_new_file(temporary, bytes, _O_EXCL, Durability::Flushed); !written) {
    ::DeleteFileW(temporary.c_str());
    return written;
  }
  // Write-through returns only once the new name is on the disk, which is what flushing the
  // directory does on POSIX.
  if (!::MoveFileExW(temporary.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = ::GetLastError();
    ::DeleteFileW(temporary.c_str());
    return fail(windows_error_text(error));
  }
  return {};
}

Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(last_windows_error_text());
  }
  return {};
}

bool path_exists(const std::filesystem::path& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Flushing a whole volume needs administrator rights on Windows, so the files below `path` are
// flushed one by one: the same promise for everything the caller wrote there.
bool file_system_flush_is_one_request() { return false; }

Status flush_file_system(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_directory(path, error)) {
    if (error) return fail(error.message());
    return flush_existing_file(path);
  }
  for (std::filesystem::recursive_directory_iterator it(path, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file(error)) BRACKWEN_TRY(flush_existing_file(it->path()));
  }
  if (error) return fail(error.message());
  return {};
}

// Windows commits directory entries with the renames themselves (MOVEFILE_WRITE_THROUGH), and
// FlushFileBuffers refuses a directory handle opened for reading; what remains is to report a
// directory that is not there, as the POSIX flush does.
Status flush_directory(const std::filesystem::path& directory) {
  const HANDLE handle = open_directory(directory);
  if (handle == INVALID_HANDLE_VALUE) return fail(last_windows_error_text());
  ::CloseHandle(handle);
  return {};
}

Status create_private_file(const std::filesystem::path& path, std::string_view bytes) {
  // _O_EXCL refuses an existing file, so only a file this call created is ever removed.
  // Windows has no group or other mode bits: a new file takes the access list of its directory,
  // which under the user's profile admits only that user (and the system).
  BRACKWEN_TRY_ASSIGN(fd, open_crt_file(path, _O_WRONLY | _O_CREAT | _O_EXCL));
  auto written = fill_and_close(fd, bytes, Durability::Cached);
  if (!written) ::DeleteFileW(path.c_str());
  return written;
}

Status check_can_create_files_in(const std::filesystem::path& directory) {
  std::filesystem::path existing = directory.empty() ? "." : directory;
  while (!path_exists(existing) && existing.has_relative_path()) existing = existing.parent_path();
  if (existing.empty()) existing = ".";
  // Windows keeps no answer to ask for: access lists and write-protected media only show when a
  // file is made. The probe is gone again when its handle closes.
  const auto probe = existing / (L".write-probe-" + std::to_wstring(::GetCurrentProcessId()));
  const HANDLE handle = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return fail(last_windows_error_text());
  ::CloseHandle(handle);
  return {};
}

Result<DiskSpace> disk_space(const std::filesystem::path& path) {
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) {
    return fail(last_windows_error_text());
  }
  // The volume's serial number tells two disks apart, as the device number does on POSIX.
  wchar_t volume[MAX_PATH + 1] = {};
  DWORD serial = 0;
  if (!::GetVolumePathNameW(path.c_str(), volume, MAX_PATH + 1) ||
      !::GetVolumeInformationW(volume, nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) {
    return fail(last_windows_error_text());
  }
  return DiskSpace{available.QuadPart, serial};
}

bool is_regular_file(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

}  // namespace brackwen::platform
