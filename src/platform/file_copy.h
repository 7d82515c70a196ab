#pragma once

#include <cstdint>
#include <filesystem>

#include "core/result.h"

namespace brackwen::platform {

// Copies the regular file `from` to `to` (created, or truncated when present) with `permissions`
// as Unix mode bits before the umask, the cheapest way the file system offers: a clone that
// shares the data, an in-kernel copy, or plain reads and writes. Gives the bytes copied. Fails
// with the system's error text.
Result<uint64_t> copy_file_fast(const std::filesystem::path& from, const std::filesystem::path& to,
                                unsigned permissions);

// Clones `from` to the new file `to` so that both share their data until either is written
// (copy on write). False, with nothing created, when the file system cannot clone. Fails with
// the system's error text.
Result<bool> clone_file(const std::filesystem::path& from, const std::filesystem::path& to,
                        unsigned permissions);

// Gives the file at `from` the second name `to`, which must not exist yet. Fails with the
// system's error text.
Status link_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace brackwen::platform
