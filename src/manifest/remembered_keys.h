#pragma once

#include <filesystem>
#include <optional>

#include "core/result.h"
#include "manifest/manifest_signature.h"

namespace brackwen::manifest {

// The key set that the last signed rotation put in place of the shipped one, kept in `path`;
// nullopt when no rotation was accepted (no file). Fails with "Could not read remembered manifest
// keys: " + reason when the file cannot be read or does not hold a valid key set.
Result<std::optional<TrustedKeys>> read_remembered_keys(const std::filesystem::path& path);

// Replaces the file with `keys`, atomically and flushed to the disk before the return. Fails with
// "Could not remember manifest keys: " + the system's error text.
Status write_remembered_keys(const std::filesystem::path& path, const TrustedKeys& keys);

}  // namespace brackwen::manifest
