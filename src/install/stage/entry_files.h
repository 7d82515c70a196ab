#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <unordered_set>

#include "core/result.h"
#include "platform/file_io.h"
#include "platform/memory_map.h"
#include "zip/zip_reader.h"

namespace brackwen::install {

// The directories one unpacking has made, so that each is asked for once.
class StageDirectories {
 public:
  // A path as the system spells it (UTF-16 on Windows), never through a narrow string.
  using PathText = std::filesystem::path::string_type;

  // Creates `directory` with its missing parents. Fails with "Could not create package
  // directory: " + reason.
  Status ensure(const PathText& directory);

 private:
  std::unordered_set<PathText> created_;
};

// Creates (or truncates) the file an entry unpacks to at `target`, its parent directories first,
// keeping the execute bits the entry records on Unix. Fails with "Could not create package
// directory: " or "Could not write package file: " + reason.
Result<platform::File> create_entry_file(StageDirectories& directories,
                                         const std::filesystem::path& target,
                                         const zip::ZipEntry& entry);

// As create_entry_file, for a file of the entry's size written through a memory map.
Result<platform::MappedFile> create_mapped_entry_file(StageDirectories& directories,
                                                      const std::filesystem::path& target,
                                                      const zip::ZipEntry& entry);

// The Unix mode bits (before the umask) a file unpacked from `entry` is created with.
unsigned entry_file_permissions(const zip::ZipEntry& entry);

// True when the entry asks for execute bits that a plain file in its place would lack.
bool records_execute_bits(const zip::ZipEntry& entry);

// The buffer an unpacking thread copies entries through: large enough that a 150 MB entry costs
// few system calls, small enough that memory stays flat.
inline constexpr size_t kEntryCopyChunk = 256 * 1024;

// Copies an entry's decoded bytes into `file` through `buffer` and closes it, calling `copied`
// with the length written so far after each chunk; a failure it gives ends the copy with its
// message. Gives the file's length. Fails with "Could not extract package file: " + reason.
Result<uint64_t> copy_entry_bytes(zip::ZipEntryReader& reader, platform::File& file,
                                  std::span<char> buffer,
                                  const std::function<Status(uint64_t length, size_t chunk)>& copied);

}  // namespace brackwen::install
