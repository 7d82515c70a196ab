#include "install/recovery.h"

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/notes.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "store/install_state.h"
#include "store/paths.h"

namespace brackwen::install {
namespace {

namespace fs = std::filesystem;

class Recovery {
 public:
  // Stage trees are removed, and a moved-aside version either returns to its place (its
  // replacement never arrived) or goes (the replacement is in place).
  void staging(const fs::path& staging_dir, const fs::path& versions_dir) {
    for (const auto& entry : entries_of(staging_dir)) {
      const auto version = store::version_of_previous_name(platform::path_to_utf8(entry.filename()));
      if (version) {
        const fs::path installed = store::join_path(versions_dir, *version);
        if (!platform::path_exists(installed)) {
          put_back(entry, installed, *version);
          continue;
        }
      }
      remove(entry);
    }
  }

  // Version trees the install record does not name: one an install left while a game ran from
  // it, or one moved in just before a kill. Nothing may start from them any more, so once no
  // process uses them they go. With a record that cannot be read, or one naming a tree outside
  // this versions directory (a copied or moved root), which tree is current is unknown and all
  // stay.
  void versions(const fs::path& versions_dir) {
    const auto state = store::read_install_state();
    if (!state) return;
    std::optional<fs::path> current;
    if (*state) {
      current = canonical_or_same(platform::path_from_utf8((*state)->game_dir));
      if (current->parent_path() != canonical_or_same(versions_dir)) return;
    }
    for (const auto& entry : entries_of(versions_dir)) {
      std::error_code error;
      // Plain files, and links that might lead out of the tree, are left alone.
      if (!fs::is_directory(fs::symlink_status(entry, error))) continue;
      if (canonical_or_same(entry) == current || platform::process_runs_from(entry)) continue;
      remove(entry);
    }
  }

  void downloads(const fs::path& cache_dir) {
    for (const auto& entry : entries_of(cache_dir)) {
      if (store::is_download_temp_name(platform::path_to_utf8(entry.filename()))) remove(entry);
    }
  }

  // Temporary files on their way to `target` whose writer is gone. Only an installer writes the
  // install record, but any command may be writing the manifest cache right now.
  void replacement_temps(const fs::path& target) {
    const std::string target_name = platform::path_to_utf8(target.filename());
    for (const auto& entry : entries_of(target.parent_path())) {
      const auto writer = platform::replacement_temp_writer(platform::path_to_utf8(entry.filename()), target_name);
      if (writer && !platform::process_is_running(*writer)) remove(entry);
    }
  }

  void report() const {
    if (removed_ == 0) return;
    write_note("Recovery: removed " + std::to_string(removed_) +
               (removed_ == 1 ? " leftover" : " leftovers") + " of an interrupted launcher run.");
  }

 private:
  std::vector<fs::path> entries_of(const fs::path& directory) {
    std::vector<fs::path> entries;
    std::error_code error;
    if (!fs::is_directory(directory, error)) return entries;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
      entries.push_back(it->path());
    }
    if (error) {
      write_note("Recovery: could not list " + store::path_display_text(directory) + ": " +
                 error.message());
    }
    return entries;
  }

  void remove(const fs::path& leftover) {
    std::error_code error;
    fs::remove_all(leftover, error);
    if (error) {
      write_note("Recovery: could not remove " + store::path_display_text(leftover) + ": " +
                 error.message());
      return;
    }
    ++removed_;
  }

  static fs::path canonical_or_same(const fs::path& directory) {
    std::error_code error;
    fs::path resolved = fs::canonical(directory, error);
    return error ? directory : resolved;
  }

  static void put_back(const fs::path& previous, const fs::path& installed,
                       const std::string& version) {
    if (auto moved = platform::rename_path(previous, installed); !moved) {
      write_note("Recovery: could not put back version " + version + ": " + moved.error());
      return;
    }
    write_note("Recovery: put back version " + version +
               ", which an interrupted install had moved aside.");
  }

  size_t removed_ = 0;
};

}  // namespace

void recover_interrupted_work() {
  // Without an install root there is nothing to mend; the command reports the root itself.
  const auto staging = store::staging_dir();
  const auto versions = store::versions_dir();
  const auto downloads = store::download_cache_dir();
  const auto install_state = store::install_state_path();
  const auto manifest_cache = store::manifest_cache_path();
  if (!staging || !versions || !downloads || !install_state || !manifest_cache) return;

  Recovery recovery;
  recovery.staging(*staging, *versions);
  recovery.versions(*versions);
  recovery.downloads(*downloads);
  recovery.replacement_temps(*install_state);
  recovery.replacement_temps(*manifest_cache);
  recovery.report();
}

}  // namespace brackwen::install
