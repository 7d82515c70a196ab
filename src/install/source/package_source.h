#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "core/result.h"
#include "install/io/disk_space.h"
#include "install/source/download.h"
#include "install/stage/extraction.h"
#include "records/manifest_records.h"

namespace brackwen::install {

// The download cache's copy of a remote package, worth reading in its place.
struct CachedCopy {
  std::filesystem::path file;
  // True when the install record names this very package (digest, file name and size) as the
  // installed release's: the copy the install kept. Otherwise nothing is known of its content.
  bool recorded = false;
};

// The copy of the listed size in the download cache; nullopt when there is none, or the package
// is local or listed without a size. Reads no content: releases often share a file name, and a
// copy may have been replaced or damaged since it was stored, so whoever reads it holds what it
// unpacks to the release's list, or takes its digest.
std::optional<CachedCopy> cached_copy_of(const manifest::ReleasePackage& package);

// Finds the release's package as a checked file on disk: for an http(s) URL a matching copy in
// the download cache, else a fresh download that must match before it replaces the cached copy;
// for any other reference the first of the fixed local places that holds a file. Fails with the
// first failing step's message (cache, transfer, acceptance, lookup or final check).
Result<std::filesystem::path> resolve_package_file(const manifest::LoadedManifest& loaded,
                                                   const manifest::LauncherRelease& release);

// Where the package is, and whether its final digest check is already done: a fresh download is
// read back and digested behind the transfer, so its final check needs no second read.
struct LocatedPackage {
  std::filesystem::path file;
  bool digest_checked = false;
  // Set only for a fresh download: what is left of storing it in the cache (dropping its resume
  // record, making its new name durable). It waits on the disk, so an install runs it beside the
  // unpacking and needs it done before it verifies anything; other callers run it at once.
  std::function<Status()> finish_storing = nullptr;
};

// The steps of resolve_package_file before its final check: the cached copy, a fresh download or
// the local file, with the same messages. Before anything is downloaded, the download cache's
// disk must hold the rest of the package together with `space_after_download` (what the caller
// will need once it has the package); else it fails with the "Not enough disk space: " message.
// A download that starts from the package's first byte is shown to `watcher`. `cache_matches`,
// when given, is whether the download cache's copy matched the package (cached_copy_of), so that
// the copy is not read again.
Result<LocatedPackage> locate_package_file(
    const manifest::LoadedManifest& loaded, const manifest::LauncherRelease& release,
    const std::vector<SpaceNeed>& space_after_download = {}, DownloadWatcher* watcher = nullptr,
    std::optional<bool> cache_matches = std::nullopt);

// Proves that `path` is a regular file of the package's size (when given) and digest. Fails with
// "Release package is missing: " + path, "Could not read package metadata: " + reason,
// "Package size mismatch. Expected N, got M.", the digest's read failure, or
// "Package SHA256 mismatch.".
Status check_package_file(const std::filesystem::path& path,
                          const manifest::ReleasePackage& package);

// The first steps of check_package_file, which read no content: gives the file's length, or
// fails with "Release package is missing: ", "Could not read package metadata: " or the size
// mismatch message.
Result<uint64_t> check_package_metadata(const std::filesystem::path& path,
                                        const manifest::ReleasePackage& package);

// The last step of check_package_file: fails with the digest's read failure or
// "Package SHA256 mismatch.".
Status check_package_digest(const std::filesystem::path& path,
                            const manifest::ReleasePackage& package);

// What the package still needs before an install may rely on it, on a thread of its own so that
// it goes on while the install prepares and unpacks: check_package_digest of a package found on
// disk, or the rest of storing a fresh download. Runs in place when no thread can be started.
class PackageCheckThread final : public PackageVerdict {
 public:
  explicit PackageCheckThread(std::function<Status()> check);
  PackageCheckThread(const std::filesystem::path& file, const manifest::ReleasePackage& package);
  PackageCheckThread(const PackageCheckThread&) = delete;
  PackageCheckThread& operator=(const PackageCheckThread&) = delete;
  ~PackageCheckThread() override;

  // The check's result, once it has finished: always true when it passed.
  Result<bool> wait() override;
  bool failed() const override { return failed_.load(); }
  bool passed_already() const override { return passed_.load(); }

 private:
  void run();

  std::function<Status()> check_;
  Status result_;
  std::atomic<bool> failed_{false};
  std::atomic<bool> passed_{false};
  std::thread thread_;
};

}  // namespace brackwen::install
