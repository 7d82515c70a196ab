#include "install/install_session.h"

#include <chrono>
#include <system_error>

#include "install/recovery.h"
#include "store/paths.h"

namespace brackwen::install {
namespace {

// Long enough to ride out a launcher that is just finishing, short enough that a player who
// started a second one is told at once why nothing happens.
constexpr auto kLockPatience = std::chrono::seconds(2);

}  // namespace

Result<InstallSession> InstallSession::begin() {
  BRACKWEN_TRY_ASSIGN(lock_file, store::install_lock_path());
  std::error_code error;
  std::filesystem::create_directories(lock_file.parent_path(), error);
  if (error) return InstallSession(std::nullopt);
  auto lock = platform::FileLock::acquire(lock_file, kLockPatience);
  if (!lock) return InstallSession(std::nullopt);
  if (!*lock) {
    return fail("Another Brackwen launcher is installing. Try again when it has finished.");
  }
  recover_interrupted_work();
  return InstallSession(std::move(*lock));
}

}  // namespace brackwen::install
