#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "install/io/sha256.h"
#include "records/manifest_records.h"

namespace brackwen::install {

// How an install reports a staged tree that does not match the release's file list.
inline constexpr const char* kFilesNotVerified = "Installed files could not be verified.";

// The outcome of a file-list check that ran to a verdict.
struct FileCheckResult {
  bool verified = false;
  uint64_t verified_files = 0;  // entries that passed before the first failure
};

// Whether the bytes a digest reads are the running job's progress, or work beside it.
enum class CountProgress { No, Yes };

// A file's SHA-256 (64 lowercase hex digits) and its length, as one read of the whole file found
// them.
struct FileDigest {
  std::string sha256;
  uint64_t length = 0;

  bool operator==(const FileDigest&) const = default;
};

// Digests and lengths of listed files, taken by reading each file back from disk once it had been
// written for the last time, keyed by its path relative to the stage (relative_path_key).
using StagedDigests = std::unordered_map<std::string, FileDigest>;

// Feeds the whole file to `digest` in one streaming pass and gives its length. Fails like
// sha256_file.
Result<uint64_t> digest_file_into(const std::filesystem::path& path, Sha256& digest,
                                  CountProgress count = CountProgress::No);

// The file's SHA-256 as 64 lowercase hex digits, in one streaming pass. Fails with
// "Could not open file for SHA256: " or "Could not read file for SHA256: " + reason, or with
// "Cancelled." once the running job was asked to stop.
Result<std::string> sha256_file(const std::filesystem::path& path,
                                CountProgress count = CountProgress::No);

// sha256_file with the length it read.
Result<FileDigest> digest_file(const std::filesystem::path& path,
                               CountProgress count = CountProgress::No);

// True when `path` is a regular file of the package's size (when given) and digest. A missing
// file is false; unreadable metadata fails with "Could not read package cache metadata: " + reason.
// The bytes read count as the job's progress.
Result<bool> package_matches(const std::filesystem::path& path,
                             const manifest::ReleasePackage& package);

// A regular file's size; nullopt for a missing path or anything but a regular file. Fails with
// the system's error text when the query itself fails.
Result<std::optional<uint64_t>> regular_file_size(const std::filesystem::path& path);

// The sum of the listed files' sizes (a file without a size counts as 0).
uint64_t listed_size(const std::vector<manifest::ReleaseFile>& files);

// The package's file list, or "Release package file manifest is empty." when it has none.
Result<std::vector<manifest::ReleaseFile>> release_files(const manifest::ReleasePackage& package);

// Checks every listed file under `base` for presence, size and digest, stopping at the first
// that fails. An empty list fails with "Release package file manifest is empty."; a listed path
// that escapes `base` fails with the safe-join message. The bytes read count as the job's progress.
Result<FileCheckResult> verify_files(const std::filesystem::path& base,
                                     const std::vector<manifest::ReleaseFile>& files);

// The check of every listed file under `base` for presence, size and digest, several at a time.
struct ListCheck {
  std::vector<bool> intact;  // per listed file, in list order
  // The first file (in list order) whose check could not be made, and why (verify_files's
  // messages, "Cancelled." once the job was asked to stop).
  std::optional<size_t> failed_at;
  std::string failure;
};
ListCheck check_listed_files(const std::filesystem::path& base,
                             const std::vector<manifest::ReleaseFile>& files);

// How many threads read and digest files at once: one per core, up to the few a disk serves well.
unsigned disk_worker_count();

}  // namespace brackwen::install
