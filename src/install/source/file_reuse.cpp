#include "install/source/file_reuse.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "install/stage/entry_writer.h"
#include "install/stage/file_checks.h"
#include "platform/file_copy.h"
#include "platform/file_io.h"
#include "platform/path_text.h"
#include "records/path_keys.h"
#include "store/install_state.h"
#include "store/paths.h"

namespace brackwen::install {

using std::filesystem::path;

InstalledFiles installed_files() {
  InstalledFiles found;
  auto state = store::read_install_state();
  if (!state || !*state) return found;
  const path game_dir = platform::path_from_utf8((*state)->game_dir);
  for (const auto& file : (*state)->files) {
    if (!file.size) continue;
    auto source = store::safe_join(game_dir, file.path);
    if (source) found.emplace(std::make_pair(*file.size, file.sha256), std::move(*source));
  }
  return found;
}

namespace {

// Puts installed files' content into the stage without writing their data again where the file
// system allows: a clone, else (when the execute bits agree) a second name for the installed
// file, else a copy. A second name is safe because nothing writes into an installed file: the
// old tree is only ever removed, and files are only ever replaced by a rename.
class StageCopier {
 public:
  Status place(const path& source, const path& target, unsigned permissions) {
    BRACKWEN_TRY(ensure_directory(target.parent_path()));
    if (clones_) {
      BRACKWEN_TRY_ASSIGN(cloned, platform::clone_file(source, target, permissions));
      if (cloned) return {};
      clones_ = false;  // one file system: the next file would not clone either
    }
    BRACKWEN_TRY_ASSIGN(info, platform::query_file(source));
    const bool executable = (permissions & 0111) != 0;
    if (info && ((info->permissions & 0111) != 0) == executable &&
        platform::link_file(source, target)) {
      return {};
    }
    return platform::copy_file_fast(source, target, permissions).map([](uint64_t) {});
  }

 private:
  Status ensure_directory(const path& directory) {
    if (created_.count(directory.native()) != 0) return {};
    BRACKWEN_TRY(platform::create_directories_shared(directory));
    created_.insert(directory.native());
    return {};
  }

  bool clones_ = true;
  std::unordered_set<path::string_type> created_;
};

}  // namespace

bool shares_installed_files(const std::vector<manifest::ReleaseFile>& files,
                            const InstalledFiles& installed) {
  return std::any_of(files.begin(), files.end(), [&](const manifest::ReleaseFile& file) {
    return file.size && installed.count({*file.size, file.sha256}) != 0;
  });
}

std::vector<ReuseCandidate> find_reusable_entries(const std::vector<zip::ZipEntry>& entries,
                                                  const std::vector<manifest::ReleaseFile>& files,
                                                  const InstalledFiles& installed) {
  std::vector<ReuseCandidate> candidates;
  if (installed.empty()) return candidates;
  std::unordered_map<std::string, const manifest::ReleaseFile*> listed;
  for (const auto& file : files) listed.emplace(records::relative_path_key(file.path), &file);
  std::unordered_map<std::string, size_t> occurrences;
  for (const auto& entry : entries) {
    if (!entry.is_directory()) ++occurrences[records::relative_path_key(entry.name)];
  }

  for (size_t index = 0; index < entries.size(); ++index) {
    const auto& entry = entries[index];
    if (entry.is_directory()) continue;
    std::string key = records::relative_path_key(entry.name);
    if (occurrences[key] != 1) continue;
    const auto file = listed.find(key);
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

void stage_reused_files(const path& stage, const std::vector<zip::ZipEntry>& entries,
                        const std::vector<ReuseCandidate>& candidates, StageLedger& ledger) {
  std::atomic<size_t> next{0};
  // Reading the copies back is most of the work, so two hands share it.
  const auto work = [&] {
    StageCopier copier;
    for (size_t index = next++; index < candidates.size(); index = next++) {
      const auto& candidate = candidates[index];
      const auto& entry = entries[candidate.entry];
      auto target = store::safe_join(stage, entry.name);
      if (!target) continue;  // the unpacking reports the unsafe name
      if (!ledger.claim(candidate.key, EntryOrigin{entry, {}})) continue;
      // Whatever goes wrong here, unpacking the entry is the way that remains.
      auto placed = copier.place(candidate.source, *target, entry_file_permissions(entry));
      auto digest = placed ? digest_file(*target) : Result<FileDigest>(fail(placed.error()));
      if (digest && digest->sha256 == candidate.sha256) {
        ledger.placed(candidate.key, entry.uncompressed_size, std::move(*digest));
        continue;
      }
      std::error_code error;
      std::filesystem::remove(*target, error);
      // Unpacking over a name that may still be the installed file would write into that file;
      // left in place, a bad copy fails the check of the staged tree instead.
      if (error) {
        ledger.placed(candidate.key, entry.uncompressed_size, std::nullopt);
      } else {
        ledger.failed(candidate.key);
      }
    }
  };
  std::optional<std::thread> helper;
  try {
    helper.emplace(work);
  } catch (const std::system_error&) {
    // One hand does it all.
  }
  work();
  if (helper) helper->join();
}

}  // namespace brackwen::install
