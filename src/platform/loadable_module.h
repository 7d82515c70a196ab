#pragma once

#include <filesystem>

#include "core/result.h"

namespace brackwen::platform {

// Loads the shared module at `path` and gives the address of its function `name`. The module
// stays loaded until the process ends. Fails with the system's reason (a missing file, a missing
// library the module needs, a missing function).
Result<void*> load_module_function(const std::filesystem::path& path, const char* name);

}  // namespace brackwen::platform
