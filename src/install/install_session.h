#pragma once

#include "core/result.h"
#include "platform/file_lock.h"

namespace brackwen::install {

// The right to change the install root for one command: only one launcher process at a time
// installs, repairs or updates itself there. Held until the object goes away.
class InstallSession {
 public:
  // Takes the install root's lock, waiting up to two seconds for another launcher to finish,
  // and then mends what an interrupted predecessor left behind. Fails, having written nothing,
  // with "Another Brackwen launcher is installing. Try again when it has finished.",
  // "Could not write to the install root: " or "Could not lock the install root: " and the
  // system's text, or the install root's message.
  static Result<InstallSession> begin();

 private:
  explicit InstallSession(platform::FileLock lock) : lock_(std::move(lock)) {}

  platform::FileLock lock_;
};

}  // namespace brackwen::install
