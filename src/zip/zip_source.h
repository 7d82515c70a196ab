#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"

namespace brackwen::platform {
class File;
}

namespace brackwen::zip {

// Random-access bytes an archive is read from. Reads past the end are refused, so the
// reader never trusts an offset without asking the source.
class ZipSource {
 public:
  virtual ~ZipSource() = default;

  // Total length in bytes, fixed for the life of the source.
  virtual std::uint64_t size() const = 0;

  // Fills `buffer` with exactly `length` bytes starting at `offset`. Fails with the system's
  // error text, or when the range runs past the end.
  virtual Status read_at(std::uint64_t offset, char* buffer, std::size_t length) = 0;
};

// Opens a file for reading as an archive source. Fails with the system's error text.
Result<std::unique_ptr<ZipSource>> open_zip_file(const std::filesystem::path& path);

// Opens a file that is still being written as a source of `final_size` bytes. Bytes not yet
// written read as a failure, so the caller must know they have arrived before it asks.
Result<std::unique_ptr<ZipSource>> open_growing_zip_file(const std::filesystem::path& path,
                                                         std::uint64_t final_size);

// An archive of `size` bytes read through `file`, which must outlive the source. Reads leave
// the file's position alone, so several sources (one per thread) may share it.
std::unique_ptr<ZipSource> shared_file_source(platform::File& file, std::uint64_t size);

// An archive held in memory (tests, fuzzing, small embedded archives).
std::unique_ptr<ZipSource> memory_zip_source(std::string bytes);

}  // namespace brackwen::zip
