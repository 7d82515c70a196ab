#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "zip/zip_format.h"

namespace brackwen::zip {

// Where a ZIP archive being written goes.
class ZipOutput {
 public:
  virtual ~ZipOutput() = default;

  // Appends bytes. Fails with the system's error text.
  virtual Status write(std::string_view bytes) = 0;

  // True when overwrite works; without it every entry needs a data descriptor.
  virtual bool can_overwrite() const { return false; }

  // Replaces bytes already written at `offset` (a local header, once its entry's sizes are
  // known). Fails with the system's error text, or when the output cannot do it.
  virtual Status overwrite(std::uint64_t offset, std::string_view bytes);
};

// Creates (or truncates) the file at `path` as an output. Fails with the system's error text.
Result<std::unique_ptr<ZipOutput>> create_zip_output_file(const std::filesystem::path& path);

// An output that collects the archive in a string owned by the caller.
std::unique_ptr<ZipOutput> string_zip_output(std::string& bytes);

enum class ZipNameEncoding {
  utf8,   // the UTF-8 flag is set when the name is not plain ASCII
  cp437,  // the name's bytes are stored as given and the UTF-8 flag stays clear
};

enum class Zip64Mode {
  as_needed,  // ZIP64 fields only where a size, an offset or the entry count needs them
  always,     // ZIP64 fields for this entry even when it is small
};

// How one entry is written.
struct ZipEntryOptions {
  std::string name;
  ZipNameEncoding name_encoding = ZipNameEncoding::utf8;
  ZipMethod method = ZipMethod::deflate;
  int level = -1;  // the codec's own default when negative
  bool data_descriptor = false;
  Zip64Mode zip64 = Zip64Mode::as_needed;
  // The uncompressed size if known in advance; an entry of 4 GiB or more needs it (or ZIP64
  // always) so that its local header gets room for 64-bit sizes.
  std::optional<std::uint64_t> expected_size;
  // Recorded as made on Unix with these mode bits (type and permissions); else made on MS-DOS.
  std::optional<std::uint32_t> unix_mode;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = (1u << 5) | 1u;  // 1980-01-01, so that archives are reproducible
};

// Writes a ZIP archive front to back, one entry at a time, with the entry's data streamed in.
// Every method but deflate64 can be written. Call finish() to write the central directory; an
// archive whose writer failed or was not finished is incomplete.
class ZipWriter {
 public:
  explicit ZipWriter(std::unique_ptr<ZipOutput> output);
  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) noexcept;
  ~ZipWriter();

  // Starts an entry: writes its local header. Fails when an entry is already open, the method
  // cannot be written, or the output fails.
  Status begin_entry(const ZipEntryOptions& options);

  // Compresses and writes more of the open entry's data.
  Status write(std::string_view data);

  // Ends the open entry: flushes the codec, then fills in the local header or writes the data
  // descriptor. Fails when the entry outgrew 32-bit fields without room for ZIP64 ones.
  Status end_entry();

  // begin_entry, write and end_entry in one call.
  Status add_entry(const ZipEntryOptions& options, std::string_view data);

  // Streams the file at `path` in as one entry (its size becomes expected_size).
  Status add_file(ZipEntryOptions options, const std::filesystem::path& path);

  // Adds a directory entry; a "/" is appended to the name when missing.
  Status add_directory(std::string name, std::optional<std::uint32_t> unix_mode = std::nullopt);

  // Writes the central directory and the end records. No entry may be open.
  Status finish(std::string_view comment = {});

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brackwen::zip
