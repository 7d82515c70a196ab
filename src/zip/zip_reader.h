#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "zip/zip_format.h"
#include "zip/zip_source.h"

namespace brackwen::zip {

// One entry as the central directory describes it.
struct ZipEntry {
  std::string name;      // UTF-8: as stored when flagged UTF-8, else decoded as code page 437
  std::string raw_name;  // the name's bytes as stored
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc32 = 0;
  std::uint32_t external_attributes = 0;
  std::uint16_t version_made_by = 0;
  std::uint16_t version_needed = 0;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint64_t local_header_offset = 0;

  // The host system from "version made by".
  std::uint8_t made_by_system() const { return static_cast<std::uint8_t>(version_made_by >> 8); }

  // True when the name ends in "/" or "\".
  bool is_directory() const;

  // True when the entry is encrypted (traditional or strong encryption).
  bool is_encrypted() const;

  // The Unix mode bits (type and permissions) when the entry was made on Unix and records them.
  std::optional<std::uint32_t> unix_mode() const;
};

// Streams one entry's decompressed bytes. The CRC-32 and the size are checked when the data
// ends: a mismatch is a read failure, never a silent short or corrupt result.
class ZipEntryReader {
 public:
  class Impl;
  explicit ZipEntryReader(std::unique_ptr<Impl> impl);
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  // Fills up to `length` bytes of `buffer` and gives how many were written; 0 (for a non-zero
  // `length`) means the entry ended and its size and CRC-32 matched. Fails with the reason the
  // data is bad or unreadable; after a failure every later call fails the same way.
  Result<std::size_t> read(char* buffer, std::size_t length);

 private:
  std::unique_ptr<Impl> impl_;
};

// An archive read through its central directory. An archive and the entry readers opened from
// it share one source, so they are meant for one thread at a time.
class ZipArchive {
 public:
  // Reads the central directory of the archive in `source`. Fails with a text that says what
  // is wrong with the archive (no end record, truncated directory, offsets out of range, ...).
  static Result<ZipArchive> read(std::unique_ptr<ZipSource> source);

  // The same directory over another source of the same archive, so that another thread can read
  // its entries without reading the directory again. Both share the directory, uncopied.
  ZipArchive with_source(std::unique_ptr<ZipSource> source) const;

  // The entries in the order of the central directory.
  const std::vector<ZipEntry>& entries() const { return directory_->entries; }

  // Opens entry `index` for reading. Fails for an index out of range, an encrypted entry,
  // an unknown method, or a local header that is damaged or disagrees with the directory.
  Result<ZipEntryReader> open_entry(std::size_t index) const;

  // Where entry `index`'s compressed data lies, after the same checks as open_entry, for
  // decoders that take the whole entry at once instead of streaming it.
  struct EntryData {
    std::uint64_t offset = 0;
    bool has_descriptor = false;
  };
  Result<EntryData> locate_entry_data(std::size_t index) const;

 private:
  ZipArchive() = default;

  struct Directory {
    std::vector<ZipEntry> entries;
    // For each entry, where the next thing in the file starts: its data may not run past it.
    std::vector<std::uint64_t> data_limits;
  };

  std::shared_ptr<ZipSource> source_;
  std::shared_ptr<const Directory> directory_;
};

// An entry as its local header describes it, for reading an archive front to back before its
// central directory is at hand.
struct LocalEntry {
  ZipEntry entry;  // name, flags, method, CRC-32, sizes and local_header_offset as the header says
  std::uint64_t data_offset = 0;
  // False when a data descriptor after the data holds the real CRC-32 and sizes, or the ZIP64
  // sizes the header points to are missing: then where the data ends is not known.
  bool sizes_known = false;
};

// Reads the local header at `offset`; nullopt when no local header starts there (the central
// directory follows the last entry). Fails when the source cannot give the header's bytes.
Result<std::optional<LocalEntry>> read_local_header(ZipSource& source, std::uint64_t offset);

// Streams the data of an entry found by read_local_header, checked against the header's CRC-32
// and sizes as open_entry checks against the directory's. Fails for an encrypted entry, an
// unknown method or unknown sizes.
Result<ZipEntryReader> open_local_entry(std::shared_ptr<ZipSource> source, const LocalEntry& local);

// Opens the file at `path` and reads it as an archive; the two failures are told apart by the
// caller that needs to (open_zip_file then ZipArchive::read). Fails with the first failure's text.
Result<ZipArchive> open_zip_archive(const std::filesystem::path& path);

}  // namespace brackwen::zip
