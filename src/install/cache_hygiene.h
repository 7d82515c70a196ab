#pragma once

#include <filesystem>
#include <string_view>

namespace brackwen::install {

// After a successful install: removes from the download cache every file but `keep_name` (the
// installed release's package; empty keeps nothing), so that the cache holds at most one
// package instead of one more per update. A file that cannot be removed is named in a note and
// left; the install has succeeded either way.
void prune_download_cache(const std::filesystem::path& cache_dir, std::string_view keep_name);

}  // namespace brackwen::install
