/*
 * Joins a file's index or inode number and its last write time into one text, meant to be compared
 * for equality with an earlier stamp. The format differs between the platforms.
 */
#include "support/file_stamp.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace brackwen::testing {

#ifdef _WIN32
std::string file_stamp(const std::filesystem::path& file) {
  // Sharing everything lets the file be stamped while others have it open, and
  // FILE_FLAG_BACKUP_SEMANTICS is what allows opening a directory.
  const HANDLE handle =
      ::CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return "missing";
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(handle, &info) != 0;
  ::CloseHandle(handle);
  if (!known) return "missing";
  const auto high_low = [](DWORD high, DWORD low) {
    // Widening before the shift keeps the high half: high 1 and low 2 give 4294967298.
    return std::to_string((static_cast<unsigned long long>(high) << 32) | low);
  };
  return high_low(info.nFileIndexHigh, info.nFileIndexLow) + ":" +
         high_low(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
}
#else
std::string file_stamp(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return "missing";
  return std::to_string(info.st_ino) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
         std::to_string(info.st_mtim.tv_nsec);
}
#endif

}  // namespace brackwen::testing
