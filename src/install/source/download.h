#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "install/io/download_watcher.h"
#include "install/source/partial_download.h"
#include "net/transfer_retry.h"

namespace brackwen::install {

// The file a download must produce. URL, size and digest together name it: a partial file
// recorded for exactly these three is continued, any other is started afresh.
struct DownloadTarget {
  std::string url;
  std::optional<uint64_t> size;
  std::string sha256;
  // A body that runs past this stops one byte beyond it, so the caller's size check rejects the
  // file before it fills the disk.
  std::optional<uint64_t> size_limit;
};

// A finished transfer: the file's length and the SHA-256 of all its bytes, as read back from the
// file on disk.
struct DownloadedFile {
  uint64_t length = 0;
  std::string sha256;
};

// How many bytes of the target are already on disk in a partial file that the next download
// will continue: 0 when there is none or it belongs to another file.
uint64_t resumable_length(const DownloadTarget& target, const PartialFiles& files);

// Brings `files.data` to the whole body of `target.url`: continues it with a range request when
// its record names the same URL, size and digest and a validator, otherwise starts from zero.
// Connection failures, time limits and statuses 408, 429, 500, 502, 503 and 504 are retried,
// resuming each time; a cancel request ends a wait at once. The partial file and its record stay
// after every failure. Fails, after the last try, with "Package URL must use http or https.",
// "Could not download release package: " + reason (also "HTTP 404 Not Found" style), "Could not
// create package download: " + reason or "Could not save release package: " + reason.
// `watcher`, when given, is told of every body and every write.
Result<DownloadedFile> download_resumable(const DownloadTarget& target, const PartialFiles& files,
                                          DownloadWatcher* watcher = nullptr);

}  // namespace brackwen::install
