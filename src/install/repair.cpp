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
  if (files.empty()) return fail("Release package file manifest is empty.");
  const auto check = check_listed_files(platform::path_from_utf8(state->game_dir), files);
  if (check.failed_at && job::stopped_by_cancel()) return fail(cancelled_message(kRepairAction));
  std::vector<manifest::ReleaseFile> damaged;
  for (size_t index = 0; index < files.size(); ++index) {
    // A file that could not be checked before any damage is the check's failure; after some, the
    // repair's, which the reinstall then mends.
    if (check.failed_at == index && damaged.empty()) return fail(check.failure);
    if (!check.intact[index]) damaged.push_back(files[index]);
  }
  job::end_phase();
  if (damaged.empty()) {
    return status::status_of(loaded.manifest, &*state, kRepairAction,
                            status::StatusOutcome{"Install verified", files.size()});
  }
  auto repaired = check.failed_at ? Status(fail(check.failure))
                                  : repair_in_place(*state, loaded, release, damaged);
  if (repaired) {
    return status::status_of(loaded.manifest, &*state, kRepairAction,
                            status::StatusOutcome{"Repair complete", files.size()});
  }
  if (job::stopped_by_cancel()) return fail(cancelled_message(kRepairAction));
  write_note("Restoring only the damaged files failed, so the release is installed again: " +
             repaired.error());
  return install_release(kRepairAction, &session);
}

}  // namespace brackwen::install
