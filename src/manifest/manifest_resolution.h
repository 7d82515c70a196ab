#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "manifest/manifest_records.h"

namespace brackwen::manifest {

// Finds and reads the local manifest, and unless offline replaces it by the first remote copy
// that answers (cached for later), falling back to the cached copy when no server answers.
// Fails with one of the resolver's messages ("Could not find launcher manifest." ...).
Result<LoadedManifest> load_launcher_manifest();

}  // namespace brackwen::manifest
