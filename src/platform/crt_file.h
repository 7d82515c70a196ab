#pragma once

#include <filesystem>

#include "core/result.h"

// The Windows back end keeps open files as C runtime descriptors (what File and FileLock hold)
// and reaches the system handle beneath one where the runtime has no call of its own.
namespace brackwen::platform {

// Opens in binary mode with the runtime's flags (_O_WRONLY, _O_CREAT, ...), not inherited by
// child processes. Fails with the system's error text.
Result<int> open_crt_file(const std::filesystem::path& path, int flags);

// FlushFileBuffers on the descriptor's handle. Fails with the system's error text.
Status flush_crt_file(int fd);

}  // namespace brackwen::platform
