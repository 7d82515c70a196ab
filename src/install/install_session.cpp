#include "install/install_session.h"

#include <chrono>
#include <system_error>

#include "install/recovery.h"
#include "platform/files.h"
#include "store/paths.h"

namespace brackwen::install {
namespace {

// Long enough to ride out a launcher that is just finishing, short enough that a player who
// started a second one is told at once why nothing happens.
constexpr auto kLockPatience = std::chrono::seconds(2);

}  // namespace

Result<InstallSession> InstallSession::begin() {
  BRACKWEN_TRY_ASSIGN(root, store::resolve_install_root());
  BRACKWEN_TRY_ASSIGN(lock_file, store::install_lock_path());
  // A root that takes no files would otherwise be reported as a lock that cannot be made.
  if (auto writable = platform::check_can_create_files_in(root); !writable) {
    return fail("Could not write to the install root: " + writable.error());
  }
  // Going ahead unlocked would let two installers remove each other's versions.
  const auto cannot_lock = [](const std::string& reason) {
    return fail("Could not lock the install root: " + reason);
  };
  std::error_code error;
  std::filesystem::create_directories(lock_file.parent_path(), error);
  if (error) return cannot_lock(error.message());
  auto lock = platform::FileLock::acquire(lock_file, kLockPatience);
  if (!lock) return cannot_lock(lock.error());
  if (!*lock) {
    return fail("Another Brackwen launcher is installing. Try again when it has finished.");
  }
  recover_interrupted_work();
  return InstallSession(std::move(**lock));
}

}  // namespace brackwen::install
