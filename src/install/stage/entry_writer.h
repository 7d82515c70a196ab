#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/result.h"
#include "install/stage/file_checks.h"
#include "install/stage/stage_ledger.h"
#include "install/stage/staged_digester.h"
#include "platform/file_io.h"
#include "records/manifest_records.h"
#include "zip/zip_reader.h"

namespace brackwen::install {

// Every entry the stage refuses to hold fails with this: the release's signed list is what the
// installed files are verified against, and an entry it does not allow could not pass.
inline constexpr const char* kEntryNotAllowed = kFilesNotVerified;

// How far the package's bytes are vouched for while its entries are written.
enum class PackageTrust {
  // Only the signed list is: a file it does not name, or one larger than it allows, is refused.
  // Every pass that writes before the package's own digest has passed works so, and so does
  // every pass over a package whose digest is never taken (fetched by ranges).
  ListedOnly,
  // The package passed its signed digest, so its own directory vouches for every entry, files
  // the list does not name and sizes it does not give included (the check after unpacking
  // still holds the tree to the list).
  Whole,
};

// The directories one writer has made, so that each is asked for once.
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

// The one way an entry reaches the stage, for every pass that writes there (the pass over a
// download as it arrives, the pass over ranges as they arrive, the unpacking of the package):
// only where the safe join allows, only what the list allows, never past the size allowed; each
// listed file's outcome goes to the stage's ledger, and the file to the digester that reads it
// back. One per thread.
class EntryWriter {
 public:
  // Hears the file's length after each chunk written, and the chunk's size; a failure it gives
  // ends the copy with its message.
  using Copied = std::function<Status(uint64_t length, size_t chunk)>;

  // `ledger` must outlive the writer, and so must `digester` when given. The caller claims a
  // listed file in the ledger before writing it.
  EntryWriter(std::filesystem::path stage, StageLedger& ledger, StagedDigester* digester = nullptr);

  // Where the entry lands in the stage, once it is known that it may be written under `trust`.
  // Fails with the safe join's message, or kEntryNotAllowed for a file the list does not name
  // (under ListedOnly) or whose size is beyond the one allowed.
  Result<std::filesystem::path> admit(const zip::ZipEntry& entry, PackageTrust trust) const;

  // Writes an entry admit() placed at `target`: a directory, or a file with the execute bits the
  // entry records on Unix, filled from `reader` and closed, and tells the ledger whether the
  // file was written whole. Gives the file's length. Fails with
  // "Could not create package directory: ", "Could not write package file: " or "Could not
  // extract package file: " + reason, kEntryNotAllowed when the bytes run past the size allowed,
  // or the failure `copied` gave.
  Result<uint64_t> write(const zip::ZipEntry& entry, const std::filesystem::path& target,
                         zip::ZipEntryReader& reader, const Copied& copied);

  // admit() and then write().
  Result<uint64_t> unpack(const zip::ZipEntry& entry, zip::ZipEntryReader& reader,
                          PackageTrust trust, const Copied& copied);

 private:
  std::filesystem::path stage_;
  StageLedger& ledger_;
  StagedDigester* digester_;
  StageDirectories directories_;
  std::unique_ptr<char[]> buffer_;
};

// The Unix mode bits (before the umask) a file unpacked from `entry` is created with.
unsigned entry_file_permissions(const zip::ZipEntry& entry);

// True when the entry asks for execute bits that a plain file in its place would lack.
bool records_execute_bits(const zip::ZipEntry& entry);

// The buffer an entry is copied through: large enough that a 150 MB entry costs few system
// calls, small enough that memory stays flat.
inline constexpr size_t kEntryCopyChunk = 256 * 1024;

// Copies an entry's decoded bytes into `file` through `buffer`, never more than `limit` bytes,
// and hands each chunk to `copied` with the length written so far; a failure it gives ends the
// copy with its message. Leaves the file open. Gives the length. Fails with "Could not extract
// package file: " + reason, or kEntryNotAllowed when the entry runs past `limit`.
Result<uint64_t> copy_entry_bytes(
    zip::ZipEntryReader& reader, platform::File& file, std::span<char> buffer, uint64_t limit,
    const std::function<Status(std::string_view bytes, uint64_t length)>& copied);

}  // namespace brackwen::install
