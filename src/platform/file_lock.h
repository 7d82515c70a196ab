#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "core/result.h"

namespace brackwen::platform {

// An exclusive advisory lock on one file, held until the object goes away. The system drops it
// when the process dies, so a killed holder never leaves it stuck.
class FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Creates the lock file when needed and takes the lock, waiting up to `patience` for another
  // holder to let go. Gives nullopt when the lock is still held by someone else after that;
  // fails with the system's error text when the file cannot be opened or locked.
  static Result<std::optional<FileLock>> acquire(const std::filesystem::path& file,
                                                 std::chrono::milliseconds patience);

 private:
  explicit FileLock(int fd) : fd_(fd) {}

  int fd_;
};

}  // namespace brackwen::platform
