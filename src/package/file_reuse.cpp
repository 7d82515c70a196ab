/*
 * Saves unpacking archive entries whose content an installed file already has.
 * find_reusable_entries pairs entries with installed files by listed size and digest, without
 * touching those files; stage_reused_files then copies each one into the stage and hashes the copy
 * before reporting it. Reuse is optional throughout: whatever cannot be matched, copied or
 * confirmed is left out of the result, and unpacking has to supply it. Both steps must be given
 * the same entries in the same order, because a candidate refers to its entry by index.
 */
#include "package/file_reuse.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "package/file_checks.h"
#include "platform/file_copy.h"
#include "platform/file_io.h"
#include "store/install_state.h"
#include "store/paths.h"

namespace brackwen::package {
namespace {

using std::filesystem::path;

// Installed files by listed size and digest: the identity that makes two files interchangeable.
std::map<std::pair<uint64_t, std::string>, path> installed_files() {
  std::map<std::pair<uint64_t, std::string>, path> found;
  auto state = store::read_install_state();
  // An unreadable state and an absent one both mean that nothing can be reused, not that the
  // install fails.
  if (!state || !*state) return found;
  const path game_dir((*state)->game_dir);
  for (const auto& file : (*state)->files) {
    if (!file.size) continue;
    auto source = store::safe_join(game_dir, file.path);
    // When several installed files share size and digest, emplace keeps the first, and any of them
    // would serve. A path that safe_join refuses is left out.
    if (source) found.emplace(std::make_pair(*file.size, file.sha256), std::move(*source));
  }
  return found;
}

}  // namespace

bool shares_installed_files(const std::vector<manifest::ReleaseFile>& files) {
  const auto installed = installed_files();
  return std::any_of(files.begin(), files.end(), [&](const manifest::ReleaseFile& file) {
    return file.size && installed.count({*file.size, file.sha256}) != 0;
  });
}

std::vector<ReuseCandidate> find_reusable_entries(const std::vector<zip::ZipEntry>& entries,
                                                  const std::vector<manifest::ReleaseFile>& files) {
  std::vector<ReuseCandidate> candidates;
  const auto installed = installed_files();
  if (installed.empty()) return candidates;
  std::unordered_map<std::string, const manifest::ReleaseFile*> listed;
  // The map points into `files`, which outlives it. Of two listed paths with the same key, the
  // first is kept.
  for (const auto& file : files) listed.emplace(relative_path_key(file.path), &file);
  std::unordered_map<std::string, size_t> occurrences;
  for (const auto& entry : entries) {
    // Counted in a pass of its own, because a later entry can make an earlier one ambiguous.
    if (!entry.is_directory()) ++occurrences[relative_path_key(entry.name)];
  }

  for (size_t index = 0; index < entries.size(); ++index) {
    const auto& entry = entries[index];
    if (entry.is_directory()) continue;
    std::string key = relative_path_key(entry.name);
    // Two entries with one key would compete for the same target, so neither is reused.
    if (occurrences[key] != 1) continue;
    const auto file = listed.find(key);
    // The archive and the release list must agree on the size before the listed digest is taken to
    // describe this entry.
    if (file == listed.end() || !file->second->size ||
        *file->second->size != entry.uncompressed_size) {
      continue;
    }
    const auto source = installed.find({*file->second->size, file->second->sha256});
    if (source == installed.end()) continue;
    candidates.push_back({index, std::move(key), file->second->sha256, source->second});
  }
  return candidates;
}

ReusedFiles stage_reused_files(const path& stage, const std::vector<zip::ZipEntry>& entries,
                               const std::vector<ReuseCandidate>& candidates) {
  ReusedFiles reused;
  for (const auto& candidate : candidates) {
    const auto& entry = entries[candidate.entry];
    auto target = store::safe_join(stage, entry.name);
    if (!target) continue;  // the unpacking reports the unsafe name
    if (!platform::create_directories_shared(target->parent_path())) continue;
    // Whatever goes wrong here, unpacking the entry is the way that remains.
    if (!platform::copy_file_fast(candidate.source, *target, entry_file_permissions(entry))) {
      std::error_code ignored;
      std::filesystem::remove(*target, ignored);
      continue;
    }
    // The installed state only records what a file was; it may have changed since, so the copy
    // itself is hashed. A cancel during hashing also ends up here as a dropped copy, not as an
    // error.
    auto digest = sha256_file(*target);
    if (!digest || *digest != candidate.sha256) {
      std::error_code ignored;
      std::filesystem::remove(*target, ignored);
      continue;
    }
    // Reached only with a confirmed copy in place, so a key in the result stands for a file the
    // stage already holds.
    reused.keys.insert(candidate.key);
    reused.digests.emplace(candidate.key, std::move(*digest));
  }
  return reused;
}

}  // namespace brackwen::package
