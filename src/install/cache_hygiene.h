#pragma once

#include <filesystem>
#include <string_view>

#include "records/manifest_records.h"

namespace brackwen::install {

// After a successful install: removes from the download cache every file but `keep_name` (the
// installed release's package; empty keeps nothing), so that the cache holds at most one
// package instead of one more per update. A file that cannot be removed is named in a note and
// left; the install has succeeded either way.
void prune_download_cache(const std::filesystem::path& cache_dir, std::string_view keep_name);

// Before an install of `package`: removes from the download cache what the install's end would
// remove anyway, so that the room it takes is free for the download and the unpacking. Kept are
// a file that may be the package itself (its name, and its size where the release gives one; only
// its digest tells more) and the partial download of it. Failures are notes, as at the end.
void clear_download_cache_for(const std::filesystem::path& cache_dir,
                              const manifest::ReleasePackage& package);

}  // namespace brackwen::install
