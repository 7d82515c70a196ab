#include <windows.h>

#include "platform/file_copy.h"
#include "platform/wide_text.h"

namespace brackwen::platform {

// CopyFileW lets the system copy as cheaply as the volume allows (on ReFS, by block cloning).
Result<uint64_t> copy_file_fast(const std::filesystem::path& from, const std::filesystem::path& to,
                                unsigned /*permissions: no Unix mode bits on Windows*/) {
  if (!::CopyFileW(from.c_str(), to.c_str(), FALSE)) return fail(last_windows_error_text());
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(to.c_str(), GetFileExInfoStandard, &data)) {
    return fail(last_windows_error_text());
  }
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Sharing data between two files needs block cloning, which only ReFS volumes offer; the
// launcher then copies instead.
Result<bool> clone_file(const std::filesystem::path&, const std::filesystem::path&, unsigned) {
  return false;
}

Status link_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::CreateHardLinkW(to.c_str(), from.c_str(), nullptr)) return fail(last_windows_error_text());
  return {};
}

}  // namespace brackwen::platform
