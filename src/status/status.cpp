/*
 * Builds the record the page shows by comparing the first release in the manifest with the
 * recorded install. scan_status reads both inputs, hands them to status_of for the comparison,
 * then applies release_held_back to the result. status_of does not apply that rule itself. A
 * failed step returns its error in place of a partly filled status.
 */
#include "status/status.h"

#include "manifest/manifest_resolution.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "store/install_state.h"
#include "store/launcher_version.h"
#include "store/paths.h"
#include "store/version_order.h"

namespace brackwen::status {

// "ok" is always true because failures travel as Result errors and never reach this record.
// Optional members are added only when set, so a reader has to test for their presence.
nlohmann::ordered_json LauncherStatus::to_json() const {
  nlohmann::ordered_json record;
  record["ok"] = true;
  record["channelLabel"] = channel_label;
  record["installRoot"] = install_root;
  record["gameExists"] = game_exists;
  record["gamePath"] = game_path;
  record["installedVersion"] = installed_version;
  record["latestVersion"] = latest_version;
  record["updateAvailable"] = update_available;
  record["detectedVersion"] = installed_version;
  record["installedAt"] = installed_at;
  record["packageSize"] = package_size;
  record["packageSha256"] = package_sha256;
  record["installedPackageSha256"] = installed_package_sha256;
  record["launcherVersion"] = store::LAUNCHER_VERSION;
  record["latestLauncherVersion"] = latest_launcher_version;
  record["launcherUpdateAvailable"] = launcher_update_available;
  if (action) record["action"] = *action;
  if (outcome) {
    record["message"] = outcome->message;
    record["verifiedFiles"] = outcome->verified_files;
  }
  if (release_server_unverified) record["releaseServerUnverified"] = true;
  return record;
}

Result<LauncherStatus> scan_status(std::optional<std::string> action,
                                   std::optional<StatusOutcome> outcome) {
  BRACKWEN_TRY_ASSIGN(loaded, manifest::load_launcher_manifest());
  if (loaded.manifest.releases.empty()) return fail("Launcher manifest has no releases.");
  BRACKWEN_TRY_ASSIGN(state, store::read_install_state());
  // Points into `state`, which has to outlive each use of `installed` below.
  const store::InstallState* installed = state ? &*state : nullptr;
  BRACKWEN_TRY_ASSIGN(status, status_of(loaded.manifest, installed, std::move(action),
                                        std::move(outcome)));
  // Runs after status_of because it overrides its answer. With 1.4.0 installed and 1.3.0 in the
  // shipped manifest, status_of reports an update since the versions differ; this turns it off and
  // shows 1.4.0 as the latest. A true result also means `installed` is not null.
  if (release_held_back(loaded, installed)) {
    status.update_available = false;
    status.latest_version = installed->version;
    status.release_server_unverified = true;
  }
  return status;
}

bool release_held_back(const manifest::LoadedManifest& loaded, const store::InstallState* state) {
  // The empty check has to come before front() below.
  if (!loaded.unverified_fallback || state == nullptr || loaded.manifest.releases.empty()) {
    return false;
  }
  return store::is_newer_version(state->version, loaded.manifest.releases.front().version);
}

Result<LauncherStatus> status_of(const manifest::LauncherManifest& manifest,
                                 const store::InstallState* state,
                                 std::optional<std::string> action,
                                 std::optional<StatusOutcome> outcome) {
  if (manifest.releases.empty()) return fail("Launcher manifest has no releases.");
  const auto& latest = manifest.releases.front();
  BRACKWEN_TRY_ASSIGN(install_root, store::resolve_install_root());

  LauncherStatus status;
  status.channel_label = manifest.channel_label.value_or("");
  status.install_root = store::path_display_text(install_root);
  if (state) {
    BRACKWEN_TRY_ASSIGN(game_path, store::safe_join(platform::path_from_utf8(state->game_dir), state->executable));
    // A recorded install whose executable is gone counts as not installed: its fields stay empty
    // and the update stays on offer.
    if (platform::is_regular_file(game_path)) {
      status.game_exists = true;
      status.game_path = store::path_display_text(game_path);
      status.installed_version = state->version;
      status.installed_at = state->installed_at;
      status.installed_package_sha256 = state->package.sha256;
    }
  }
  status.latest_version = latest.version;
  // game_exists is true only when `state` is not null, so it must be tested first. The test is for
  // equality, not order: the same version with a different package hash is still an update.
  status.update_available = !(status.game_exists && state->version == latest.version &&
                              state->package.sha256 == latest.package.sha256);
  status.package_size = latest.package.size.value_or(0);
  status.package_sha256 = latest.package.sha256;
  // Without a launcher entry, the running version is compared with itself, so no update is
  // offered.
  status.latest_launcher_version =
      manifest.launcher_update ? manifest.launcher_update->version : store::LAUNCHER_VERSION;
  status.launcher_update_available =
      store::is_newer_version(status.latest_launcher_version, store::LAUNCHER_VERSION);
  status.action = std::move(action);
  status.outcome = std::move(outcome);
  return status;
}

}  // namespace brackwen::status
