/*
 * Clears a download cache directory of everything a predicate does not keep: one name, or a
 * package and its partial download. Both entry points share a single removal pass, which turns
 * failed removals into notes instead of returning them.
 */
#include "install/cache_hygiene.h"

#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "core/notes.h"
#include "platform/path_text.h"
#include "store/paths.h"

namespace brackwen::install {
namespace {

void remove_all_but(const std::filesystem::path& cache_dir,
                    const std::function<bool(const std::filesystem::path&)>& kept) {
  std::error_code error;
  // Gathered first and removed afterwards, so that the directory does not change under the open
  // iterator.
  std::vector<std::filesystem::path> doomed;
  // A directory that cannot be opened gives no entries and no note; when the listing breaks off
  // midway, the entries found so far are still removed.
  for (std::filesystem::directory_iterator it(cache_dir, error), end; !error && it != end;
       it.increment(error)) {
    if (!kept(it->path())) doomed.push_back(it->path());
  }
  for (const auto& file : doomed) {
    std::error_code failed;
    std::filesystem::remove_all(file, failed);
    if (failed) {
      write_note("Could not remove " + store::path_display_text(file) +
                 " from the download cache: " + failed.message());
    }
  }
}

}  // namespace

void prune_download_cache(const std::filesystem::path& cache_dir, std::string_view keep_name) {
  remove_all_but(cache_dir, [keep_name](const std::filesystem::path& file) {
    return platform::path_to_utf8(file.filename()) == keep_name;
  });
}

void clear_download_cache_for(const std::filesystem::path& cache_dir,
                              const manifest::ReleasePackage& package) {
  const std::string name = store::package_file_name(package.file_name, package.url);
  const std::string partial = store::partial_download_name(name);
  const std::string partial_record = store::partial_record_name(name);
  remove_all_but(cache_dir, [&](const std::filesystem::path& file) {
    const std::string file_name = platform::path_to_utf8(file.filename());
    if (file_name == partial || file_name == partial_record) return true;
    if (file_name != name) return false;
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    // A size that cannot be read keeps the file, as does a release that lists none; with 500
    // listed, a file of 499 bytes goes.
    return error || !package.size || size == *package.size;
  });
}

}  // namespace brackwen::install
