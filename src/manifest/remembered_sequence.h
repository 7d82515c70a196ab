#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "core/result.h"

namespace brackwen::manifest {

// The highest sequence of a signed manifest accepted so far, kept in `path` so that no server can
// hand an older manifest back later; nullopt when none was accepted (no file). Fails with
// "Could not read remembered manifest sequence: " + reason when the file cannot be read or holds
// anything but a decimal number and a line feed.
Result<std::optional<std::uint64_t>> read_remembered_sequence(const std::filesystem::path& path);

// Replaces the file's content with `sequence`; readers see the old number or the new one, never a
// torn file. Fails with "Could not remember manifest sequence: " + the system's error text.
Status write_remembered_sequence(const std::filesystem::path& path, std::uint64_t sequence);

}  // namespace brackwen::manifest
