#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/file_io.h"
#include "records/manifest_records.h"
#include "zip/zip_reader.h"

namespace brackwen::install {

// A remote package read piece by piece with range requests: its directory first, then only the
// entries asked for. Every byte that lands belongs to a file the release lists, so the listed
// digests cover it even though the package as a whole is never on disk to be digested.
class RangedPackage {
 public:
  // Probes the server with a range request for the package's last 64 kB and reads the archive's
  // directory. Nothing (the caller downloads the whole package) when the package has no listed
  // size or file list, the URL is not http(s), the server does not answer the probe with 206 and
  // the listed size as the total, the directory cannot be read, or an entry is not in the file
  // list. Fails only when the job was cancelled, with "Download cancelled.".
  static Result<std::optional<RangedPackage>> open(const manifest::ReleasePackage& package);

  // The package's directory, read once when the package was opened; its source is the fetched
  // tail, so unpacking goes through with_source over the fetched entries.
  const zip::ZipArchive& directory() const { return *directory_; }
  const std::vector<zip::ZipEntry>& entries() const { return directory_->entries(); }

  // The bytes that fetch_entries would request for these entries, neighbours coalesced.
  uint64_t bytes_to_fetch(const std::vector<size_t>& needed) const;

  // Writes a file of the package's length to `scratch` that holds the directory and the entries
  // `needed` at their offsets (the rest is left as holes), so that the archive reader can unpack
  // those entries from it. With `existing` Keep, what an earlier call put there stays, and these
  // entries are added. Entries closer than 1 MB share one request; transient failures are
  // retried, resuming each range. The bytes fetched are the job's download progress. Fails with
  // "Could not download release package: " + reason, "Could not save release package: " +
  // reason, or "Download cancelled.".
  Status fetch_entries(
      const std::vector<size_t>& needed, const std::filesystem::path& scratch,
      platform::ExistingContent existing = platform::ExistingContent::Truncate) const;

  // The same into a file already open for writing, adding to what it holds. `arrived`, when
  // given, hears of each needed entry as soon as all its bytes are in the file, from the
  // fetching thread.
  Status fetch_entries(const std::vector<size_t>& needed, platform::File& into,
                       const std::function<void(size_t)>& arrived = nullptr) const;

 private:
  struct Span {
    uint64_t first = 0;
    uint64_t end = 0;  // one past the last byte
  };

  RangedPackage() = default;
  // Where entry `index`'s bytes run, up to the next entry's local header (its data descriptor
  // included) and short of the tail, which has arrived with the directory.
  Span extent(size_t index) const;
  std::vector<Span> spans_for(const std::vector<size_t>& needed) const;
  // Fetches each span, handing its bytes to `write` with the offset they belong at.
  Status fetch_spans(const std::vector<Span>& spans,
                     const std::function<Status(std::uint64_t, std::string_view)>& write) const;

  std::string url_;
  uint64_t size_ = 0;
  std::string validator_;
  // The package's last bytes, from `tail_start_` to its end: the directory and what follows it.
  uint64_t tail_start_ = 0;
  std::string tail_;
  std::optional<zip::ZipArchive> directory_;
  // The entries' local header offsets, in ascending order.
  std::vector<uint64_t> starts_;
};

}  // namespace brackwen::install
