/*
 * Creates the files an archive's entries are unpacked into and fills them. A target's parent
 * directory is made first, through a set that remembers those already created, and the file is
 * then opened either for ordinary writes or as a mapping of the entry's full size. Permissions
 * come from the mode the archive recorded. The copy loop serves the ordinary kind, and it also
 * closes the file.
 */
#include "install/stage/entry_files.h"

#include <string_view>

#include "install/io/writeback_pacer.h"

namespace brackwen::install {
namespace {

// The file-type bits of a Unix mode as archives record it.
constexpr uint32_t kUnixTypeMask = 0170000;
constexpr uint32_t kUnixRegularFile = 0100000;

using PathText = StageDirectories::PathText;

bool is_separator(PathText::value_type c) { return c == '/' || c == '\\'; }

// Keeps the trailing separator: "a/b/c.txt" gives "a/b/", and a bare file name gives empty text.
PathText parent_text(const PathText& file) {
  size_t end = file.size();
  while (end > 0 && !is_separator(file[end - 1])) --end;
  return file.substr(0, end);
}

// Execute bits recorded on Unix survive, so tools shipped beside the game stay runnable.
// A link's bits say nothing about the file written in its place.
unsigned execute_bits(const zip::ZipEntry& entry) {
  const auto unix_mode = entry.unix_mode();
  if (!unix_mode) return 0;
  const auto type = *unix_mode & kUnixTypeMask;
  // A type of 0 is accepted too, for modes that record permission bits without a type. A link's
  // 0120777 gives no execute bits.
  if (type != kUnixRegularFile && type != 0) return 0;
  return *unix_mode & 0111;
}

}  // namespace

Status StageDirectories::ensure(const PathText& directory) {
  if (created_.count(directory) != 0) return {};
  auto made = platform::create_directories_shared(directory);
  if (!made) return fail("Could not create package directory: " + made.error());
  // Remembered only after success, so a directory that could not be made is tried again at the
  // next call.
  created_.insert(directory);
  return {};
}

bool records_execute_bits(const zip::ZipEntry& entry) { return execute_bits(entry) != 0; }

// A recorded 0100755 gives 0777 and 0100644 gives 0666; the recorded read and write bits are
// ignored.
unsigned entry_file_permissions(const zip::ZipEntry& entry) { return 0666 | execute_bits(entry); }

Result<platform::File> create_entry_file(StageDirectories& directories,
                                         const std::filesystem::path& target,
                                         const zip::ZipEntry& entry) {
  BRACKWEN_TRY(directories.ensure(parent_text(target.native())));
  auto file = platform::File::open_for_writing(target, platform::ExistingContent::Truncate,
                                               entry_file_permissions(entry));
  if (!file) return fail("Could not write package file: " + file.error());
  return file;
}

Result<platform::MappedFile> create_mapped_entry_file(StageDirectories& directories,
                                                      const std::filesystem::path& target,
                                                      const zip::ZipEntry& entry) {
  BRACKWEN_TRY(directories.ensure(parent_text(target.native())));
  // The mapping needs its length up front, so it is taken from the entry's listed uncompressed
  // size.
  auto file = platform::MappedFile::create_for_writing(target, entry.uncompressed_size,
                                                       entry_file_permissions(entry));
  if (!file) return fail("Could not write package file: " + file.error());
  return file;
}

Result<uint64_t> copy_entry_bytes(zip::ZipEntryReader& reader, platform::File& file,
                                  std::span<char> buffer,
                                  const std::function<Status(uint64_t length, size_t chunk)>& copied) {
  uint64_t length = 0;
  WritebackPacer writeback;
  for (;;) {
    auto count = reader.read(buffer.data(), buffer.size());
    if (!count) return fail("Could not extract package file: " + count.error());
    if (*count == 0) break;
    if (auto written = file.write_all(std::string_view(buffer.data(), *count)); !written) {
      return fail("Could not extract package file: " + written.error());
    }
    length += *count;
    writeback.wrote_up_to(file, length);
    // Called after the bytes are written, with the running total and this chunk's size; its
    // failure ends the copy and is returned unchanged. An empty entry never gets here, yet its
    // file is still closed below.
    BRACKWEN_TRY(copied(length, *count));
  }
  // Comes before the close because it works on the open file.
  writeback.finish(file, length);
  if (auto closed = file.close(); !closed) {
    return fail("Could not extract package file: " + closed.error());
  }
  return length;
}

}  // namespace brackwen::install
