#pragma once

#include <cstdint>

#include "core/result.h"
#include "records/manifest_records.h"
#include "store/install_state.h"

namespace brackwen::install {

// Mends the installed tree of `state`, which the quick check found damaged at list entry
// `first_failure` (the entries before it passed), without reinstalling: finds every other
// damaged file, restores only those from the release's package (the local or cached copy read
// directly, else the entries fetched by range) and then verifies the restored files again. Each
// restored file is checked by its CRC and its listed size and digest, reaches the disk under a
// temporary name in the staging directory (same file system, emptied by the recovery after a
// crash) and is then renamed over its target; no other file is touched. Gives the verified
// count. Fails with the reason whenever that cannot be done; the caller then reinstalls.
Result<uint64_t> repair_in_place(const store::InstallState& state,
                                 const manifest::LoadedManifest& loaded,
                                 const manifest::LauncherRelease& release,
                                 const std::vector<manifest::ReleaseFile>& files,
                                 uint64_t first_failure);

}  // namespace brackwen::install
