#pragma once

#include <filesystem>

namespace brackwen::package {

// Finishes or undoes what a killed installer left in the install root: a version moved aside
// for a replacement that never arrived goes back into place; stage trees, interrupted downloads
// and temporary record files are removed. Only called with the install lock held, so nothing it
// touches can belong to a live installer; temporary cache files, which commands without the lock
// also write, go only when they are older than `lock_taken_at`. Failures are noted on standard
// error and never stop the command: the install that follows rebuilds whatever is still missing.
void recover_interrupted_work(std::filesystem::file_time_type lock_taken_at);

}  // namespace brackwen::package
