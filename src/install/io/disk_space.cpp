/*
 * Adds up the needed bytes per file system before comparing them with what is free, so directories
 * that share a disk cannot each claim the same free space.
 */
#include "install/io/disk_space.h"

#include <limits>
#include <map>
#include <string>

#include "core/byte_units.h"
#include "platform/files.h"
#include "store/paths.h"

namespace brackwen::install {
namespace {

// The directory itself, or the nearest ancestor that exists: where it would be created.
std::filesystem::path existing_ancestor(std::filesystem::path directory) {
  // The parent of a root is the root itself, so without the second condition a missing root would
  // loop forever.
  while (!platform::path_exists(directory) && directory.has_relative_path()) {
    directory = directory.parent_path();
  }
  return directory;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // Tests before adding because a wrapped sum would look small and pass the check.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace

Status check_disk_space(const std::vector<SpaceNeed>& needs) {
  struct Total {
    std::filesystem::path directory;
    uint64_t need = 0;
    uint64_t free = 0;
  };
  std::map<uint64_t, Total> by_file_system;
  // The map sorts by identifier; this keeps the caller's order, which decides the shortage
  // reported first.
  std::vector<uint64_t> order;
  for (const auto& need : needs) {
    auto space = platform::disk_space(existing_ancestor(need.directory));
    if (!space) return fail("Could not read free disk space: " + space.error());
    // A repeated file system keeps its first directory and free count. Needs of 3 and 2 with 4
    // free total 5 and fail, though each alone fits.
    auto [total, first] = by_file_system.try_emplace(space->file_system,
                                                     Total{need.directory, 0, space->free_bytes});
    if (first) order.push_back(space->file_system);
    total->second.need = saturating_add(total->second.need, need.bytes);
  }
  for (const uint64_t file_system : order) {
    const Total& total = by_file_system.at(file_system);
    // An exact fit passes.
    if (total.need > total.free) {
      return fail("Not enough disk space: " + format_bytes(total.need) + " needed, " +
                  format_bytes(total.free) + " free in " +
                  store::path_display_text(total.directory) + ".");
    }
  }
  return {};
}

}  // namespace brackwen::install
