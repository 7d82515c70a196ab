#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "zip/zip_format.h"

namespace brackwen::release {

// What `brackwen-release pack` is asked to do.
struct PackOptions {
  std::filesystem::path build_dir;
  std::string version;
  // The game's executable: relative to the build directory, or an absolute path inside it.
  std::string executable;
  zip::ZipMethod method = zip::ZipMethod::deflate;
  // Where the package goes; "releases" beside the manifest when absent.
  std::optional<std::filesystem::path> out_dir;
  // The package URL written to the manifest; the package's path relative to the manifest's
  // directory when absent.
  std::optional<std::string> url;
  std::filesystem::path manifest = "manifest.local.json";
  // Written as the package's generatedAt; the current time when absent.
  std::optional<std::chrono::system_clock::time_point> generated_at;
};

// What a pack produced.
struct PackReport {
  std::filesystem::path package_path;
  std::filesystem::path manifest_path;
  std::string file_name;
  std::string url;
  std::uint64_t package_size = 0;
  std::string package_sha256;
  std::uint64_t file_count = 0;
  std::uint64_t content_bytes = 0;
  std::size_t release_count = 0;
  // The first release already had this version and was updated in place.
  bool replaced_release = false;
  // False when the package URL, taken relative to the manifest, does not lead to where the
  // package was written (the package then has to be moved there before it is published).
  bool url_reaches_package = true;
};

// Packs every file under the build directory into a ZIP package and makes the manifest's first
// release describe it; nothing is written unless everything succeeded. Fails with a message that
// names the bad input or the file that could not be read or written.
Result<PackReport> pack_release(const PackOptions& options);

// Accepts a version that names its own directory unchanged: letters, digits, '-', '.' and '_',
// not "." or "..". Fails with the reason otherwise.
Status check_version_name(std::string_view version);

// The time as ISO 8601 UTC with seven fractional digits, for example "2026-07-12T15:22:45.2238393Z".
std::string utc_timestamp_text(std::chrono::system_clock::time_point time);

}  // namespace brackwen::release
