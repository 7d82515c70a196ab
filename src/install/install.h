#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "install/stage/extraction.h"
#include "records/manifest_records.h"
#include "status/status.h"
#include "store/install_state.h"

namespace brackwen::install {

// The page command: installs (or updates to) the manifest's first release under the install
// lock and answers with the status record carrying action "install" and "Update installed".
Result<status::LauncherStatus> install_game();

class InstallSession;

// "Repair cancelled." for the action "repair", else "Installation cancelled.".
std::string cancelled_message(std::string_view action);

// Installs the first release of the effective manifest: package, staging, unpacking, check,
// swap into the versions directory, install record, pruning, status. `action` is reported back
// and picks the message ("Repair complete" for "repair", else "Update installed"). Takes the
// install lock once the release is known to be installable, unless the caller already holds it
// (`held`). Fails with the first failing step's message, or cancelled_message when the job was
// asked to stop before the swap; a failure before the swap leaves the installed version and its
// record as they were.
Result<status::LauncherStatus> install_release(std::string_view action, const InstallSession* held);

// A release put in place: its install record as written, and how many files were verified.
struct InstalledRelease {
  store::InstallState state;
  uint64_t verified_files = 0;
};

// A stage whose files passed their check, waiting to be put in place.
struct StagedRelease {
  std::vector<manifest::ReleaseFile> files;  // the release's list, for the install record
  uint64_t verified_files = 0;
};

// Fills the stage from `package` (see extract_package, whose ledger and early pass these are),
// checks the listed files, and marks the game's executable runnable. While the package's own
// check is still running (`verdict`), unpacking stops early if it fails, and nothing is checked
// before it has passed; its failure is then the one reported.
Result<StagedRelease> stage_release(const PackageInput& package,
                                    const std::filesystem::path& stage_dir,
                                    const manifest::LauncherRelease& release, StageLedger& ledger,
                                    PackageVerdict& verdict, EarlyPass* early = nullptr);

// Then flushes the checked stage to the disk, moves it to `final_dir`, writes the
// install record and prunes other versions. Fails with "Close Brackwen before updating." when a
// game runs from `final_dir`; once the record is written it no longer fails, and what goes wrong
// after it (the pruning) is a note.
Result<InstalledRelease> commit_release(StagedRelease staged,
                                        const std::filesystem::path& stage_dir,
                                        const manifest::LauncherRelease& release,
                                        const std::filesystem::path& final_dir,
                                        uint64_t package_file_size);

// Removes every directory in the versions directory except `keep` and those a running game uses
// (each named in a note); plain files stay. Fails with
// "Could not read versions directory: " + reason, the containment message, or the removal's.
Status prune_versions(const std::filesystem::path& keep);

// Removes whatever is at `directory` with all its contents; nothing there is success. Fails with
// "Could not remove directory: " + reason.
Status remove_dir_if_present(const std::filesystem::path& directory);

// Renames the staged tree to `final_dir`. A tree already there is moved aside beside the stage
// first and removed once the new one is in place (when that removal fails, the recovery of a
// later install removes it); if the rename fails it is moved back. Fails with "Could not remove
// directory: ", "Could not move previous version aside: ", "Could not move install into place: "
// or "Could not flush installed files to disk: " + reason.
Status replace_version_directory(const std::filesystem::path& stage_dir,
                                 const std::filesystem::path& final_dir);

}  // namespace brackwen::install
