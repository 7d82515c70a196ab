#include "install/cache_hygiene.h"

#include <system_error>
#include <vector>

#include "core/notes.h"
#include "platform/path_text.h"
#include "store/paths.h"

namespace brackwen::install {

void prune_download_cache(const std::filesystem::path& cache_dir, std::string_view keep_name) {
  std::error_code error;
  std::vector<std::filesystem::path> doomed;
  for (std::filesystem::directory_iterator it(cache_dir, error), end; !error && it != end;
       it.increment(error)) {
    if (platform::path_to_utf8(it->path().filename()) != keep_name) doomed.push_back(it->path());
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

}  // namespace brackwen::install
