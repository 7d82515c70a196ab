#include "install/repair.h"

#include "core/job.h"
#include "core/notes.h"
#include "install/install.h"
#include "install/install_session.h"
#include "install/partial_repair.h"
#include "install/stage/file_checks.h"
#include "manifest/manifest_resolution.h"
#include "platform/path_text.h"
#include "store/install_state.h"

namespace brackwen::install {
namespace {

constexpr const char* kRepairAction = "repair";

}  // namespace

Result<status::LauncherStatus> repair_game() {
  BRACKWEN_TRY_ASSIGN(loaded, manifest::load_launcher_manifest());
  if (loaded.manifest.releases.empty()) return fail("Launcher manifest has no releases.");
  const auto& release = loaded.manifest.releases.front();
  // The quick check reads the installed tree, which another launcher must not be replacing.
  BRACKWEN_TRY_ASSIGN(session, InstallSession::begin());
  BRACKWEN_TRY_ASSIGN(state, store::read_install_state());
  // Another release or another package is never patched in place: it is installed whole.
  if (!state || state->version != release.version ||
      state->package.sha256 != release.package.sha256) {
    return install_release(kRepairAction, &session);
  }
  BRACKWEN_TRY_ASSIGN(files, release_files(release.package));
  job::plan(job::Phase::Verify, listed_size(files));
  job::begin(job::Phase::Verify, listed_size(files));
  // Damage found is restored and checked once more; until the check tells, the bar keeps room
  // for that second check, so that it is never full before the repair is over.
  job::plan(job::Phase::Verify, listed_size(files));
  auto check = verify_files(platform::path_from_utf8(state->game_dir), files);
  if (!check && job::stopped_by_cancel()) return fail(cancelled_message(kRepairAction));
  if (!check) return fail(std::move(check).error());
  job::end_phase();
  if (!check->verified) {
    auto repaired = repair_in_place(*state, loaded, release, files, check->verified_files);
    if (repaired) {
      return status::status_of(loaded.manifest, &*state, kRepairAction,
                              status::StatusOutcome{"Repair complete", *repaired});
    }
    if (job::stopped_by_cancel()) return fail(cancelled_message(kRepairAction));
    write_note("Restoring only the damaged files failed, so the release is installed again: " +
               repaired.error());
    return install_release(kRepairAction, &session);
  }
  return status::status_of(loaded.manifest, &*state, kRepairAction,
                          status::StatusOutcome{"Install verified", check->verified_files});
}

}  // namespace brackwen::install
