#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/result.h"

namespace brackwen::install {

// Room that some work will take in a directory (which need not exist yet).
struct SpaceNeed {
  std::filesystem::path directory;
  uint64_t bytes = 0;
};

// Room kept free beyond an unpacked release, for the install record, logs and the system.
inline constexpr uint64_t kUnpackHeadroom = 64'000'000;

// Proves that every file system can take what is meant for it; needs that land on one file
// system add up. Fails with "Not enough disk space: {need} needed, {free} free in {directory}."
// (decimal units, the directory of the first need on that file system) or "Could not read free
// disk space: " + reason.
Status check_disk_space(const std::vector<SpaceNeed>& needs);

}  // namespace brackwen::install
