#include "install/stage/entry_writer.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "install/io/writeback_pacer.h"
#include "platform/process.h"
#include "records/path_keys.h"
#include "store/paths.h"

namespace brackwen::install {
namespace {

// The file-type bits of a Unix mode as archives record it.
constexpr uint32_t kUnixTypeMask = 0170000;
constexpr uint32_t kUnixRegularFile = 0100000;

using PathText = StageDirectories::PathText;

bool is_separator(PathText::value_type c) { return c == '/' || c == '\\'; }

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
  if (type != kUnixRegularFile && type != 0) return 0;
  return *unix_mode & 0111;
}

}  // namespace

Status StageDirectories::ensure(const PathText& directory) {
  if (created_.count(directory) != 0) return {};
  auto made = platform::create_directories_shared(directory);
  if (!made) return fail("Could not create package directory: " + made.error());
  created_.insert(directory);
  return {};
}

EntryWriter::EntryWriter(std::filesystem::path stage, StageLedger& ledger, StagedDigester* digester)
    : stage_(std::move(stage)),
      ledger_(ledger),
      digester_(digester),
      buffer_(new char[kEntryCopyChunk]) {}

Result<std::filesystem::path> EntryWriter::admit(const zip::ZipEntry& entry,
                                                 PackageTrust trust) const {
  BRACKWEN_TRY_ASSIGN(target, store::safe_join(stage_, entry.name));
  if (entry.is_directory()) return target;
  // Headers and directories are the package's own word, which nothing vouches for before its
  // digest has passed: the list's sizes bound what they may make the stage hold.
  const auto allowed = ledger_.listed().allowed_size(records::relative_path_key(entry.name));
  if (trust == PackageTrust::Whole) return target;
  if (!allowed || entry.uncompressed_size > *allowed) return fail(kEntryNotAllowed);
  return target;
}

Result<uint64_t> EntryWriter::write(const zip::ZipEntry& entry, const std::filesystem::path& target,
                                    zip::ZipEntryReader& reader, const Copied& copied) {
  if (entry.is_directory()) {
    BRACKWEN_TRY(directories_.ensure(target.native()));
    return uint64_t{0};
  }
  BRACKWEN_TRY(directories_.ensure(parent_text(target.native())));
  auto file = platform::File::open_for_writing(target, platform::ExistingContent::Truncate,
                                               entry_file_permissions(entry));
  if (!file) return fail("Could not write package file: " + file.error());

  std::string key = records::relative_path_key(entry.name);
  // Large files are read back behind the writing, so the last one to finish does not leave its
  // whole digest for the end; the others once they are closed.
  std::shared_ptr<GrowingFile> growing;
  if (digester_ != nullptr && entry.uncompressed_size >= kFollowDigestSize &&
      ledger_.listed().allowed_size(key)) {
    growing = digester_->follow(key, target);
  }
  uint64_t written = 0;
  // admit() held the declared size to the one allowed.
  auto length = copy_entry_bytes(reader, *file, {buffer_.get(), kEntryCopyChunk},
                                 entry.uncompressed_size,
                                 [&](std::string_view bytes, uint64_t so_far) -> Status {
                                   written = so_far;
                                   ledger_.wrote_bytes(bytes.size());
                                   if (growing) digester_->grew(*growing, so_far, false);
                                   return copied(so_far, bytes.size());
                                 });
  if (length) {
    if (auto closed = file->close(); !closed) {
      length = fail("Could not extract package file: " + closed.error());
    }
  }
  // A file that stood there already (half written by an earlier pass, which could not know the
  // bits) keeps its mode when it is written again.
  if (length && execute_bits(entry) != 0) {
    if (auto made = platform::make_executable(target); !made) {
      length = fail("Could not write package file: " + made.error());
    }
  }
  // Told before the digester, whose reading the ledger takes only for a file written whole. A
  // file that failed is still closed for the digester; its digest is then never used.
  if (length) {
    ledger_.written(key, *length);
  } else {
    ledger_.failed(key);
  }
  if (growing) {
    digester_->grew(*growing, written, /*closed=*/true);
  } else if (length && digester_ != nullptr && ledger_.listed().wants_digest(key, *length)) {
    digester_->digest(std::move(key), target, *length);
  }
  return length;
}

Result<uint64_t> EntryWriter::unpack(const zip::ZipEntry& entry, zip::ZipEntryReader& reader,
                                     PackageTrust trust, const Copied& copied) {
  BRACKWEN_TRY_ASSIGN(target, admit(entry, trust));
  return write(entry, target, reader, copied);
}

bool records_execute_bits(const zip::ZipEntry& entry) { return execute_bits(entry) != 0; }

unsigned entry_file_permissions(const zip::ZipEntry& entry) { return 0666 | execute_bits(entry); }

Result<uint64_t> copy_entry_bytes(
    zip::ZipEntryReader& reader, platform::File& file, std::span<char> buffer, uint64_t limit,
    const std::function<Status(std::string_view bytes, uint64_t length)>& copied) {
  uint64_t length = 0;
  WritebackPacer writeback;
  for (;;) {
    auto count = reader.read(buffer.data(), buffer.size());
    if (!count) return fail("Could not extract package file: " + count.error());
    if (*count == 0) break;
    // The reader holds an entry to the size its header declares; this holds it to the size
    // allowed, whatever a decoder does, so the stage never takes more than one buffer past it.
    if (*count > limit - length) return fail(kEntryNotAllowed);
    const std::string_view bytes(buffer.data(), *count);
    if (auto written = file.write_all(bytes); !written) {
      return fail("Could not extract package file: " + written.error());
    }
    length += *count;
    writeback.wrote_up_to(file, length);
    BRACKWEN_TRY(copied(bytes, length));
  }
  writeback.finish(file, length);
  return length;
}

}  // namespace brackwen::install
