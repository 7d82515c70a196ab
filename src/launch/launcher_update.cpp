/*
 * Brings an installer that matches the manifest's digest into the download cache, then hands it to
 * a process that waits for the launcher to end. The cached file is checked first, and only a
 * missing or differing one leads to a download. A download grows under a partial name and takes
 * the cache name only after its size and digest have been checked. The exit request comes last, so
 * a failure at any step leaves the launcher running.
 */
#include "launch/launcher_update.h"

#include <algorithm>
#include <system_error>

#include "core/job.h"
#include "install/install_session.h"
#include "install/io/disk_space.h"
#include "install/source/download.h"
#include "install/stage/file_checks.h"
#include "launch/update_handoff.h"
#include "manifest/manifest_resolution.h"
#include "net/http_client.h"
#include "platform/files.h"
#include "platform/process.h"
#include "store/launcher_version.h"
#include "store/paths.h"
#include "store/version_order.h"

namespace brackwen::launch {
namespace {

namespace fs = std::filesystem;

// Moves a verified download onto the cache name. rename() replaces a file in one step, so the
// cache never stands empty; only a directory in the way has to go first.
Status store_installer(const fs::path& temporary, const fs::path& installer) {
  std::error_code error;
  // symlink_status does not follow links, so a link to a directory is not removed here but left to
  // the rename. remove() takes only an empty directory; one with contents makes the update fail.
  if (fs::is_directory(fs::symlink_status(installer, error))) {
    if (!fs::remove(installer, error)) {
      return fail("Could not replace cached launcher installer: " + error.message());
    }
  }
  if (auto moved = platform::rename_path(temporary, installer); !moved) {
    return fail("Could not store launcher installer: " + moved.error());
  }
  // A failed flush is reported as a failure even though the file already has its cache name; a
  // later run can then find it there and reuse it.
  if (auto flushed = platform::flush_directory(installer.parent_path()); !flushed) {
    return fail("Could not store launcher installer: " + flushed.error());
  }
  return {};
}

Status download_installer(const manifest::LauncherUpdate& update, const fs::path& cache_dir,
                          const std::string& name, const fs::path& installer,
                          std::uint64_t unsized_cap) {
  const auto partial = install::partial_files(cache_dir, name);
  // The limit stops a body that outgrows the promised size, or any installer's size when none
  // is promised, so that a hostile server cannot fill the disk; the check below then refuses it.
  const install::DownloadTarget target{update.url, update.size, update.sha256,
                                       update.size.value_or(unsized_cap)};
  const uint64_t whole = update.size.value_or(0);
  // Only the bytes still to come are asked for: with a size of 100 and 30 resumable, that is 70.
  // The min() keeps the unsigned subtraction from wrapping when the partial file is longer than
  // the promised size. Without a size, the request is 0.
  BRACKWEN_TRY(install::check_disk_space(
      {{cache_dir, whole - std::min(whole, install::resumable_length(target, partial))}}));
  job::plan(job::Phase::Download, whole);
  job::begin(job::Phase::Download, whole);
  BRACKWEN_TRY_ASSIGN(downloaded, install::download_resumable(target, partial));
  job::end_phase();
  if ((update.size && downloaded.length != *update.size) || downloaded.sha256 != update.sha256) {
    // The partial files go too, since otherwise the next attempt could resume from the bytes that
    // were just refused.
    install::discard_partial(partial);
    return fail("Downloaded launcher update failed verification.");
  }
  BRACKWEN_TRY(store_installer(partial.data, installer));
  // The rename has taken the data file away, so only its record is left. The installer is already
  // in place, so failing to remove the record does not fail the update.
  std::error_code ignored;
  fs::remove(partial.record, ignored);
  return {};
}

}  // namespace

Result<bool> launcher_installer_matches(const fs::path& path, const manifest::LauncherUpdate& update) {
  if (!platform::is_regular_file(path)) return false;
  std::error_code error;
  const auto length = fs::file_size(path, error);
  if (error) return fail("Could not read launcher installer metadata: " + error.message());
  // Comparing lengths first spares hashing a file that cannot match.
  if (update.size && *update.size != length) return false;
  BRACKWEN_TRY_ASSIGN(digest, install::sha256_file(path));
  return digest == update.sha256;
}

Result<nlohmann::ordered_json> install_launcher_update(const std::function<void(int)>& request_exit) {
  return install_launcher_update_for(platform::current_process_id(), request_exit);
}

Result<nlohmann::ordered_json> install_launcher_update_for(long launcher_pid,
                                                           const std::function<void(int)>& request_exit,
                                                           std::uint64_t unsized_installer_cap) {
  BRACKWEN_TRY_ASSIGN(loaded, manifest::load_launcher_manifest());
  const auto& offered = loaded.manifest.launcher_update;
  if (!offered) return fail("No launcher update is available.");
  const manifest::LauncherUpdate& update = *offered;
  if (!store::is_newer_version(update.version, store::LAUNCHER_VERSION)) {
    return fail("Launcher is already up to date.");
  }
  // A relative installer URL is never resolved, not even against a fetched manifest's address.
  if (!net::is_http_url(update.url)) {
    return fail("Launcher update URL must use http or https.");
  }
  // Refusals before this point write nothing, so they need no lock.
  BRACKWEN_TRY_ASSIGN(session, install::InstallSession::begin());

  // The session stays in scope until the function returns, so the cache check, the download and
  // the start of the hand-off all happen while it is held.
  BRACKWEN_TRY_ASSIGN(cache_dir, store::download_cache_dir());
  std::error_code error;
  fs::create_directories(cache_dir, error);
  if (error) return fail("Could not create launcher download cache: " + error.message());
  const std::string name = store::package_file_name(update.file_name, update.url);
  const auto installer = store::join_path(cache_dir, name);

  BRACKWEN_TRY_ASSIGN(cached, launcher_installer_matches(installer, update));
  if (!cached) {
    BRACKWEN_TRY(download_installer(update, cache_dir, name, installer, unsized_installer_cap));
  }

  BRACKWEN_TRY(start_update_handoff(launcher_pid, installer));

  nlohmann::ordered_json reply;
  reply["installerPath"] = store::path_display_text(installer);
  reply["message"] = "Launcher installer started";
  reply["ok"] = true;
  reply["version"] = update.version;
  // Asked for only once the hand-off is running; exiting earlier would leave nothing waiting to
  // start the installer.
  request_exit(0);
  return reply;
}

}  // namespace brackwen::launch
