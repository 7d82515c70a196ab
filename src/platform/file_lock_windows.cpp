/*
 * Holds a LockFileEx lock through a C runtime descriptor that the FileLock owns and closes.
 * acquire opens the file once, then retries on that descriptor until it gets the lock, the
 * patience runs out or another error appears.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <thread>

#include "platform/crt_file.h"
#include "platform/file_lock.h"
#include "platform/wide_text.h"

namespace brackwen::platform {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(25);

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) {
  // Leaves the moved-from object nothing to close, so the lock is released once.
  other.fd_ = -1;
}

FileLock::~FileLock() {
  // Closing the handle releases the lock.
  if (fd_ >= 0) ::_close(fd_);
}

Result<std::optional<FileLock>> FileLock::acquire(const std::filesystem::path& file,
                                                  std::chrono::milliseconds patience) {
  BRACKWEN_TRY_ASSIGN(fd, open_crt_file(file, _O_RDWR | _O_CREAT));
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    // The zeroed offset starts the range at byte 0, and the two MAXDWORD lengths stretch it over
    // any real file size.
    OVERLAPPED whole_file{};
    if (::LockFileEx(handle_of(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                     MAXDWORD, &whole_file)) {
      return std::optional<FileLock>(FileLock(fd));
    }
    // Read before _close, which may overwrite the thread's last error.
    const DWORD error = ::GetLastError();
    if (error != ERROR_LOCK_VIOLATION || std::chrono::steady_clock::now() >= deadline) {
      ::_close(fd);
      if (error == ERROR_LOCK_VIOLATION) return std::optional<FileLock>();
      return fail(windows_error_text(error));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace brackwen::platform
