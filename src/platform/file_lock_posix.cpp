/*
 * Ties an flock lock to the descriptor a FileLock owns, so both end together. acquire polls
 * without blocking because flock has no timeout of its own.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/files.h"

namespace brackwen::platform {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(25);

}  // namespace

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) {
  // With -1 here the moved-from destructor closes nothing, so the lock stays with the new object.
  other.fd_ = -1;
}

FileLock::~FileLock() {
  // Closing the descriptor releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<FileLock>> FileLock::acquire(const std::filesystem::path& file,
                                                  std::chrono::milliseconds patience) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(system_error_text(errno));
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    // The deadline is checked after a failed try, so zero patience still tries once; 60 ms tries
    // at about 0, 25, 50 and 75 ms.
    if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      if (error == EWOULDBLOCK) return std::optional<FileLock>();
      return fail(system_error_text(error));
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return std::optional<FileLock>(FileLock(fd));
}

}  // namespace brackwen::platform
