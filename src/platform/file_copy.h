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

}  // namespace brackwen::platform
