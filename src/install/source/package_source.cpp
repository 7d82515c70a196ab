#include "install/source/package_source.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/job.h"
#include "install/io/disk_space.h"
#include "install/source/download.h"
#include "install/stage/file_checks.h"
#include "net/http_client.h"
#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "store/install_state.h"
#include "store/paths.h"

namespace brackwen::install {
namespace {

using std::filesystem::path;

Status create_directories(const path& directory, std::string_view failure) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return fail(std::string(failure) + error.message());
  return {};
}

// A body that runs on must not fill the disk: the listed size caps the transfer, or without one
// the most the listed files could take in a package (their sizes, plus room for each entry's
// headers, plus slack). With neither there is no bound, and the install could not check the
// unpacked tree anyway, so nothing is downloaded.
Result<uint64_t> download_size_limit(const manifest::ReleasePackage& package) {
  if (package.size) return *package.size;
  if (!package.files) return fail("Release package file manifest is empty.");
  constexpr uint64_t kPerFileOverhead = 1024;
  constexpr uint64_t kSlack = 1024 * 1024;
  uint64_t limit = kSlack;
  for (const auto& file : package.files.value()) {
    const uint64_t room = file.size.value_or(0) + kPerFileOverhead;
    if (limit > std::numeric_limits<uint64_t>::max() - room) {
      return std::numeric_limits<uint64_t>::max() - 1;
    }
    limit += room;
  }
  return limit;
}

Result<path> cached_package_path(const manifest::ReleasePackage& package) {
  BRACKWEN_TRY_ASSIGN(cache_dir, store::download_cache_dir());
  return store::join_path(cache_dir, store::package_file_name(package.file_name, package.url));
}

// The cache keeps one complete package per file name; a download lands beside it and only
// replaces it once it matches.
Result<LocatedPackage> remote_package(const manifest::ReleasePackage& package,
                                      const std::vector<SpaceNeed>& space_after_download,
                                      DownloadWatcher* watcher, std::optional<bool> cache_matches) {
  BRACKWEN_TRY_ASSIGN(cache_file, cached_package_path(package));
  const path cache_dir = cache_file.parent_path();
  const std::string file_name = platform::path_to_utf8(cache_file.filename());
  BRACKWEN_TRY(create_directories(cache_dir, "Could not create launcher download cache: "));

  // A copy in the cache is read once in full; otherwise the package is downloaded and then read.
  const uint64_t package_size = package.size.value_or(0);
  const bool maybe_cached = platform::is_regular_file(cache_file);
  if (!maybe_cached) job::plan(job::Phase::Download, package_size);
  // A download is digested as it is stored, which needs no phase of its own.
  if (maybe_cached) job::plan(job::Phase::Check, package_size);
  if (maybe_cached) job::begin(job::Phase::Check, package_size);
  bool cached = false;
  if (cache_matches) {
    cached = *cache_matches;
    if (maybe_cached) job::advance(package_size);
  } else {
    BRACKWEN_TRY_ASSIGN(matches, package_matches(cache_file, package));
    cached = matches;
  }
  if (maybe_cached) job::end_phase();
  // The copy was read whole for that digest, which is the check an install needs.
  if (cached) return LocatedPackage{cache_file, /*digest_checked=*/true};

  BRACKWEN_TRY_ASSIGN(size_limit, download_size_limit(package));
  const DownloadTarget target{package.url, package.size, package.sha256, size_limit};
  const PartialFiles partial = partial_files(cache_dir, file_name);
  // A full disk is found before the first byte is fetched, not half-way through the transfer.
  const uint64_t whole = package.size.value_or(size_limit);
  const uint64_t on_disk = resumable_length(target, partial);
  std::vector<SpaceNeed> needs{{cache_dir, whole - std::min(whole, on_disk)}};
  needs.insert(needs.end(), space_after_download.begin(), space_after_download.end());
  BRACKWEN_TRY(check_disk_space(needs));

  job::plan(job::Phase::Download, package_size);
  job::begin(job::Phase::Download, package_size);
  BRACKWEN_TRY_ASSIGN(downloaded, download_resumable(target, partial, on_disk == 0 ? watcher : nullptr));
  job::end_phase();

  if ((package.size && downloaded.length != *package.size) || downloaded.sha256 != package.sha256) {
    discard_partial(partial);
    return fail("Downloaded package failed verification.");
  }
  // One rename replaces the old copy, so no failure leaves the cache without a package.
  if (auto moved = platform::rename_path(partial.data, cache_file); !moved) {
    // A directory stands at the cache name: it is what could not be replaced.
    const auto standing = platform::query_file(cache_file);
    if (standing && *standing && (*standing)->kind == platform::FileInfo::Kind::Directory) {
      return fail("Could not replace cached package: " + moved.error());
    }
    return fail("Could not store downloaded package: " + moved.error());
  }
  auto finish_storing = [cache_dir, record = partial.record]() -> Status {
    std::error_code ignored;
    std::filesystem::remove(record, ignored);
    if (auto flushed = platform::flush_directory(cache_dir); !flushed) {
      return fail("Could not store downloaded package: " + flushed.error());
    }
    return {};
  };
  // The rename kept the file, so the digest read back from it is the cache file's, and checked.
  return LocatedPackage{cache_file, /*digest_checked=*/true, std::move(finish_storing)};
}

// Mirrors the rule that the manifest's directory is its source file's parent: a bare root or an
// empty path has none.
std::optional<path> manifest_directory(const path& source_path) {
  if (source_path.empty() || !source_path.has_relative_path()) return std::nullopt;
  return source_path.parent_path();
}

Result<path> local_package(const manifest::LoadedManifest& loaded,
                           const manifest::ReleasePackage& package) {
  std::string_view reference = package.url;
  while (reference.substr(0, 2) == "./") reference.remove_prefix(2);

  const auto directory = manifest_directory(loaded.source_path);
  if (!directory) return fail("Could not resolve manifest directory.");

  // The reference passed the safe join once, so the later places reuse the same relative text.
  BRACKWEN_TRY_ASSIGN(beside_manifest, store::safe_join(*directory, reference));
  std::vector<path> candidates{beside_manifest};
  const auto add = [&](const path& base) {
    auto joined = store::safe_join(base, reference);
    if (joined) candidates.push_back(std::move(*joined));
  };
  add(store::join_path(store::join_path(*directory, "resources"), "launcher"));
  if (const auto resources = platform::resource_directory()) {
    add(store::join_path(store::join_path(*resources, "resources"), "launcher"));
    add(*resources);
  }
  for (const auto& candidate : candidates) {
    if (platform::is_regular_file(candidate)) return candidate;
  }
  // Nothing found: the final check names the first place as the missing one.
  return candidates.front();
}

}  // namespace

namespace {

// The download cache's file for a remote package, when it is a regular file of the listed size.
std::optional<path> cache_file_of_listed_size(const manifest::ReleasePackage& package) {
  if (!net::is_http_url(package.url) || !package.size) return std::nullopt;
  auto cache_file = cached_package_path(package);
  if (!cache_file) return std::nullopt;
  const auto size = regular_file_size(*cache_file);
  if (!size || !*size || **size != *package.size) return std::nullopt;
  return *cache_file;
}

}  // namespace

std::optional<CachedCopy> cached_copy_of(const manifest::ReleasePackage& package) {
  auto cache_file = cache_file_of_listed_size(package);
  if (!cache_file) return std::nullopt;
  CachedCopy copy{std::move(*cache_file)};
  const auto state = store::read_install_state();
  if (state && *state) {
    const store::InstalledPackage& installed = (*state)->package;
    copy.recorded = installed.sha256 == package.sha256 &&
                    installed.file_name == package.file_name.value_or("") &&
                    installed.size == *package.size;
  }
  return copy;
}

Result<LocatedPackage> locate_package_file(const manifest::LoadedManifest& loaded,
                                           const manifest::LauncherRelease& release,
                                           const std::vector<SpaceNeed>& space_after_download,
                                           DownloadWatcher* watcher,
                                           std::optional<bool> cache_matches) {
  const auto& package = release.package;
  if (net::is_http_url(package.url)) {
    return remote_package(package, space_after_download, watcher, cache_matches);
  }
  BRACKWEN_TRY_ASSIGN(local, local_package(loaded, package));
  return LocatedPackage{std::move(local)};
}

Result<path> resolve_package_file(const manifest::LoadedManifest& loaded,
                                  const manifest::LauncherRelease& release) {
  BRACKWEN_TRY_ASSIGN(located, locate_package_file(loaded, release));
  if (located.finish_storing) BRACKWEN_TRY(located.finish_storing());
  BRACKWEN_TRY(check_package_metadata(located.file, release.package));
  if (!located.digest_checked) BRACKWEN_TRY(check_package_digest(located.file, release.package));
  return located.file;
}

Result<uint64_t> check_package_metadata(const path& file, const manifest::ReleasePackage& package) {
  if (!platform::is_regular_file(file)) {
    return fail("Release package is missing: " + store::path_display_text(file));
  }
  const auto size = regular_file_size(file);
  if (!size) return fail("Could not read package metadata: " + size.error());
  // Gone since the first look: the same answer as before.
  if (!*size) return fail("Release package is missing: " + store::path_display_text(file));
  const uint64_t length = **size;
  if (package.size && *package.size != length) {
    return fail("Package size mismatch. Expected " + std::to_string(*package.size) + ", got " +
                std::to_string(length) + ".");
  }
  return length;
}

Status check_package_digest(const path& file, const manifest::ReleasePackage& package) {
  BRACKWEN_TRY_ASSIGN(digest, sha256_file(file));
  if (digest != package.sha256) return fail("Package SHA256 mismatch.");
  return {};
}

Status check_package_file(const path& file, const manifest::ReleasePackage& package) {
  BRACKWEN_TRY(check_package_metadata(file, package));
  return check_package_digest(file, package);
}

PackageCheckThread::PackageCheckThread(const path& file, const manifest::ReleasePackage& package)
    : PackageCheckThread([file, package] { return check_package_digest(file, package); }) {}

PackageCheckThread::PackageCheckThread(std::function<Status()> check) : check_(std::move(check)) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    run();
  }
}

PackageCheckThread::~PackageCheckThread() {
  if (thread_.joinable()) thread_.join();
}

Result<bool> PackageCheckThread::wait() {
  if (thread_.joinable()) thread_.join();
  BRACKWEN_TRY(result_);
  return true;
}

void PackageCheckThread::run() {
  result_ = check_();
  (result_ ? passed_ : failed_).store(true);
}

}  // namespace brackwen::install
