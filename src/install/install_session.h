#pragma once

#include <optional>

#include "core/result.h"
#include "platform/file_lock.h"

namespace brackwen::install {

// The right to change the install root for one command: only one launcher process at a time
// installs, repairs or updates itself there. Held until the object goes away.
class InstallSession {
 public:
  // Takes the install root's lock, waiting up to two seconds for another launcher to finish,
  // and then mends what an interrupted predecessor left behind. Fails with "Another Brackwen
  // launcher is installing. Try again when it has finished." or the install root's message.
  // When the lock file cannot even be created, nothing can be written in the install root
  // either, so the session goes ahead unlocked and the command fails at its first write with
  // the message that names the real problem.
  static Result<InstallSession> begin();

 private:
  explicit InstallSession(std::optional<platform::FileLock> lock) : lock_(std::move(lock)) {}

  std::optional<platform::FileLock> lock_;
};

}  // namespace brackwen::install
