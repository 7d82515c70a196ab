#pragma once

#include <filesystem>

#include "core/result.h"
#include "manifest/manifest_records.h"

namespace brackwen::package {

// Finds the release's package as a checked file on disk: for an http(s) URL a matching copy in
// the download cache, else a fresh download that must match before it replaces the cached copy;
// for any other reference the first of the fixed local places that holds a file. Fails with the
// first failing step's message (cache, transfer, acceptance, lookup or final check).
Result<std::filesystem::path> resolve_package_file(const manifest::LoadedManifest& loaded,
                                                   const manifest::LauncherRelease& release);

// Proves that `path` is a regular file of the package's size (when given) and digest. Fails with
// "Release package is missing: " + path, "Could not read package metadata: " + reason,
// "Package size mismatch. Expected N, got M.", the digest's read failure, or
// "Package SHA256 mismatch.".
Status check_package_file(const std::filesystem::path& path,
                          const manifest::ReleasePackage& package);

}  // namespace brackwen::package
