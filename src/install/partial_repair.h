#pragma once

#include <cstdint>

#include "core/result.h"
#include "records/manifest_records.h"
#include "store/install_state.h"

namespace brackwen::install {

// Mends the installed tree of `state`, whose check found the `damaged` files (the others passed),
// without reinstalling: restores only those from the release's package (the local or cached copy
// read directly, else the entries fetched by range) and then verifies them again. Each restored
// file is checked by its CRC and its listed size and digest, reaches the disk under a temporary
// name in the staging directory (same file system, emptied by the recovery after a crash) and is
// then renamed over its target; no other file is touched. Fails with the reason whenever that
// cannot be done; the caller then reinstalls.
Status repair_in_place(const store::InstallState& state, const manifest::LoadedManifest& loaded,
                       const manifest::LauncherRelease& release,
                       const std::vector<manifest::ReleaseFile>& damaged);

}  // namespace brackwen::install
