/*
 * Opens ZIP archives from a random-access source and decompresses single entries. ZipArchive::read
 * finds the end record in the file's tail, walks the central directory and rejects overlapping
 * entries; copies of the archive share the resulting directory, which no longer changes.
 * open_entry checks an entry's local header against that directory and passes source, decoder and
 * data range to a ZipEntryReader, which pulls compressed chunks through the decoder. Size and
 * CRC-32 are compared when the stream ends, so callers must read until 0 comes back before relying
 * on the data. read_local_header and open_local_entry do without a directory.
 */
#include "zip/zip_reader.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <utility>

#include "core/text.h"
#include "zip/cp437.h"
#include "zip/crc32.h"
#include "zip/decoders.h"

namespace brackwen::zip {
namespace {

using namespace format;

// Serves twice: as the refill size of SequentialReader and as the size of the staging buffer
// behind small entry reads.
constexpr std::size_t kChunkSize = 64 * 1024;
// An entry's compressed bytes are read in pieces this large: a large entry in few reads.
constexpr std::size_t kInputChunkSize = 256 * 1024;

// Goes through unsigned char because plain char may be signed, and a byte of 0xFF would then
// spread ones into the higher bits. The bytes 50 4B give 0x4B50.
std::uint16_t le16(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
std::uint32_t le32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  // Bytes are widened before they are shifted, since 0x80 or more moved up by 24 does not fit a
  // signed int.
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}
std::uint64_t le64(const char* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// a + b, or nullopt when it does not fit in 64 bits.
std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  // The subtraction cannot wrap, so the test is exact: with a at UINT64_MAX - 1, a b of 1 still
  // fits and 2 does not.
  if (b > UINT64_MAX - a) return std::nullopt;
  return a + b;
}

std::string hex32(std::uint32_t value) {
  // Room for "0x", eight digits and the terminating NUL.
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(value));
  return text;
}

// Names go into messages that end up on screen, so control bytes are shown as escapes.
std::string quote_name(const std::string& name) {
  std::string out = "\"";
  for (const char c : name) {
    // Compared as unsigned, so bytes from 0x80 up, which belong to UTF-8 sequences, are not taken
    // for control bytes.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      // Holds a backslash, an x, two digits and the NUL; a newline comes out as \x0a.
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(byte));
      out += escape;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// Reads a stretch of the source front to back through one buffer, so the many small records of
// a central directory cost few reads.
class SequentialReader {
 public:
  SequentialReader(ZipSource& source, std::uint64_t offset, std::uint64_t length)
      : source_(source), next_(offset), left_(length) {}

  // Counts the bytes not yet fetched plus those buffered but not handed out, so a caller can test
  // for a whole record before reading it.
  std::uint64_t remaining() const { return left_ + (buffer_.size() - pos_); }

  // Copies exactly n bytes, refilling as often as needed, so a record may straddle two chunks.
  // When the stretch runs out midway this fails, and out may be partly filled.
  Status read(char* out, std::size_t n) {
    while (n != 0) {
      if (pos_ == buffer_.size()) {
        if (left_ == 0) return fail("central directory is truncated");
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kChunkSize));
        buffer_.resize(chunk);
        BRACKWEN_TRY(source_.read_at(next_, buffer_.data(), chunk));
        next_ += chunk;
        left_ -= chunk;
        pos_ = 0;
      }
      const std::size_t k = std::min(n, buffer_.size() - pos_);
      std::memcpy(out, buffer_.data() + pos_, k);
      pos_ += k;
      out += k;
      n -= k;
    }
    return {};
  }

 private:
  ZipSource& source_;
  std::uint64_t next_;
  std::uint64_t left_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

// Where the central directory lies and how many entries it claims, taken from the plain end record
// or, when a locator precedes that, from the ZIP64 one.
struct EndRecord {
  std::uint64_t position = 0;  // where the (ZIP64 or plain) end record starts
  std::uint64_t entry_count = 0;
  std::uint64_t directory_size = 0;
  std::uint64_t directory_offset = 0;
  bool zip64 = false;
};

// Scans the tail backwards for the end record and follows the ZIP64 locator if there is one. The
// values are returned as claimed; ZipArchive::read holds them against the directory.
Result<EndRecord> find_end_record(ZipSource& source) {
  const std::uint64_t size = source.size();
  if (size < kEndSize) return fail("not a ZIP archive (file too short)");
  // The end record sits in the last 22 bytes plus at most a 65,535-byte comment; the ZIP64
  // locator, when there is one, sits right before it.
  const std::size_t tail_size = static_cast<std::size_t>(
      std::min<std::uint64_t>(size, kEndSize + kMaxCommentSize + kZip64LocatorSize));
  const std::uint64_t tail_start = size - tail_size;
  std::string tail(tail_size, '\0');
  BRACKWEN_TRY(source.read_at(tail_start, tail.data(), tail_size));

  std::optional<std::size_t> found;
  std::optional<std::size_t> loose;
  // Starts at the last offset where a whole record fits and runs down to 0 inclusive; decrementing
  // inside the condition keeps the unsigned pos from wrapping in the body. For a 100-byte tail the
  // first pos tried is 78.
  for (std::size_t pos = tail_size - kEndSize + 1; pos-- > 0;) {
    if (le32(tail.data() + pos) != kEndSignature) continue;
    const std::size_t comment = le16(tail.data() + pos + 20);
    // A signature whose comment reaches exactly to the end is the real one; one followed by
    // stray bytes is taken only if nothing better turns up (the comment itself may hold
    // the signature's bytes).
    if (pos + kEndSize + comment == tail_size) {
      found = pos;
      break;
    }
    // Keeps the first candidate met, which is the one nearest the end of the file. A signature
    // whose comment would run past the end is passed over.
    if (!loose && pos + kEndSize + comment <= tail_size) loose = pos;
  }
  if (!found) found = loose;
  if (!found) return fail("not a ZIP archive (no end of central directory record)");

  const char* end = tail.data() + *found;
  EndRecord record;
  record.position = tail_start + *found;
  const std::uint16_t disk = le16(end + 4);
  const std::uint16_t directory_disk = le16(end + 6);
  const std::uint16_t entries_here = le16(end + 8);
  record.entry_count = le16(end + 10);
  record.directory_size = le32(end + 12);
  record.directory_offset = le32(end + 16);

  // The offset test comes first so that the locator is not looked for in front of the tail buffer.
  const bool has_locator =
      *found >= kZip64LocatorSize && le32(end - kZip64LocatorSize) == kZip64LocatorSignature;
  // The plain record's disk numbers and counts are judged only without a locator, because beside a
  // ZIP64 record they may be saturated placeholders.
  if (!has_locator) {
    if (disk != 0 || directory_disk != 0 || entries_here != record.entry_count) {
      return fail("split (multi-part) archives are not supported");
    }
    return record;
  }

  const char* locator = end - kZip64LocatorSize;
  const std::uint32_t zip64_disk = le32(locator + 4);
  const std::uint64_t zip64_offset = le64(locator + 8);
  const std::uint32_t disk_count = le32(locator + 16);
  // A disk count of 0 is accepted as well as 1.
  if (zip64_disk != 0 || disk_count > 1) {
    return fail("split (multi-part) archives are not supported");
  }
  const std::uint64_t locator_position = record.position - kZip64LocatorSize;
  // The first test keeps the subtraction from wrapping; the second demands that the 56-byte record
  // fit in front of the locator. With the locator at 1000, the highest offset accepted is 944.
  if (zip64_offset > locator_position || locator_position - zip64_offset < kZip64EndSize) {
    return fail("ZIP64 end of central directory record lies outside the archive");
  }
  std::array<char, kZip64EndSize> z{};
  BRACKWEN_TRY(source.read_at(zip64_offset, z.data(), z.size()));
  if (le32(z.data()) != kZip64EndSignature) {
    return fail("ZIP64 end of central directory record is missing or damaged");
  }
  // The two disk numbers must be 0, and the count of entries on this disk must equal the total
  // count.
  if (le32(z.data() + 16) != 0 || le32(z.data() + 20) != 0 ||
      le64(z.data() + 24) != le64(z.data() + 32)) {
    return fail("split (multi-part) archives are not supported");
  }
  // ZipArchive::read requires the directory to end by this position, so it has to move from the
  // plain record to the ZIP64 one, which comes earlier.
  record.position = zip64_offset;
  record.entry_count = le64(z.data() + 32);
  record.directory_size = le64(z.data() + 40);
  record.directory_offset = le64(z.data() + 48);
  record.zip64 = true;
  return record;
}

// Fills the sizes and offset that the header left at their maximum from the ZIP64 extra field.
Status apply_zip64_extra(std::string_view extra, ZipEntry& entry, bool& on_other_disk,
                         std::uint16_t disk_start) {
  const bool need_size = entry.uncompressed_size == kMax32;
  const bool need_compressed = entry.compressed_size == kMax32;
  const bool need_offset = entry.local_header_offset == kMax32;
  const bool need_disk = disk_start == kMax16;
  // A disk number below 0xFFFF is final; a saturated one is settled from the extra field further
  // down.
  on_other_disk = !need_disk && disk_start != 0;
  if (!need_size && !need_compressed && !need_offset && !need_disk) return {};

  std::size_t pos = 0;
  // Walks the id and length blocks. pos cannot pass extra.size(), because a block longer than the
  // rest ends the loop, so the subtraction does not wrap. Fewer than four stray bytes at the end
  // are ignored.
  while (extra.size() - pos >= 4) {
    const std::uint16_t id = le16(extra.data() + pos);
    const std::size_t length = le16(extra.data() + pos + 2);
    pos += 4;
    if (length > extra.size() - pos) break;
    if (id == kZip64ExtraId) {
      const char* field = extra.data() + pos;
      std::size_t left = length;
      // Leaves value alone when fewer than eight bytes remain.
      auto take64 = [&](std::uint64_t& value) -> bool {
        if (left < 8) return false;
        value = le64(field);
        field += 8;
        left -= 8;
        return true;
      };
      // The field holds just the saturated values, in this fixed order, so the order of these
      // lines matters: if only the offset is saturated, the first eight bytes are the offset. A
      // break leads to the failure at the end, with entry perhaps partly updated.
      if (need_size && !take64(entry.uncompressed_size)) break;
      if (need_compressed && !take64(entry.compressed_size)) break;
      if (need_offset && !take64(entry.local_header_offset)) break;
      if (need_disk) {
        if (left < 4) break;
        on_other_disk = le32(field) != 0;
      }
      return {};
    }
    pos += length;
  }
  return fail("ZIP64 extra field is missing or too short");
}

// Without the UTF-8 flag a name is read as code page 437, the format's traditional encoding.
// Callers keep the raw bytes too, since header names are compared undecoded.
std::string decode_name(const std::string& raw, std::uint16_t flags) {
  if (flags & kFlagUtf8) return to_valid_utf8(raw);
  return cp437_to_utf8(raw);
}

// Parses one central header with its name, extra field and comment, leaving the reader at the next
// header. The index is there for error messages, because early failures happen before a name is
// known.
Result<ZipEntry> read_directory_entry(SequentialReader& reader, std::size_t index) {
  std::array<char, kCentralHeaderSize> h{};
  const std::string where = "central directory entry " + std::to_string(index);
  if (reader.remaining() < h.size()) return fail(where + " is truncated");
  BRACKWEN_TRY(reader.read(h.data(), h.size()));
  if (le32(h.data()) != kCentralHeaderSignature) return fail(where + " is damaged");
  ZipEntry entry;
  entry.version_made_by = le16(h.data() + 4);
  entry.version_needed = le16(h.data() + 6);
  entry.flags = le16(h.data() + 8);
  entry.method = le16(h.data() + 10);
  entry.dos_time = le16(h.data() + 12);
  entry.dos_date = le16(h.data() + 14);
  entry.crc32 = le32(h.data() + 16);
  entry.compressed_size = le32(h.data() + 20);
  entry.uncompressed_size = le32(h.data() + 24);
  const std::size_t name_length = le16(h.data() + 28);
  const std::size_t extra_length = le16(h.data() + 30);
  const std::size_t comment_length = le16(h.data() + 32);
  const std::uint16_t disk_start = le16(h.data() + 34);
  entry.external_attributes = le32(h.data() + 38);
  entry.local_header_offset = le32(h.data() + 42);

  // The three lengths are 16-bit values added as size_t, at most 196,605 together, so the sum
  // cannot wrap.
  if (reader.remaining() < name_length + extra_length + comment_length) {
    return fail(where + " is truncated");
  }
  entry.raw_name.resize(name_length);
  BRACKWEN_TRY(reader.read(entry.raw_name.data(), name_length));
  std::string extra(extra_length, '\0');
  BRACKWEN_TRY(reader.read(extra.data(), extra_length));
  // The comment is read to move the reader on to the next header; its text is not kept.
  std::string comment(comment_length, '\0');
  BRACKWEN_TRY(reader.read(comment.data(), comment_length));
  entry.name = decode_name(entry.raw_name, entry.flags);

  bool on_other_disk = false;
  // Runs after the 32-bit sizes and offset are stored in entry, since it looks there for saturated
  // values, and after the name is decoded, so the error can quote it.
  if (auto applied = apply_zip64_extra(extra, entry, on_other_disk, disk_start); !applied) {
    return fail(where + " (" + quote_name(entry.name) + "): " + applied.error());
  }
  if (on_other_disk) return fail("split (multi-part) archives are not supported");
  return entry;
}

}  // namespace

// Goes by the name alone, not by attributes or size: "docs/" and "docs\" are directories, and an
// empty name is not.
bool ZipEntry::is_directory() const {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

bool ZipEntry::is_encrypted() const {
  return (flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0;
}

// Unix-like hosts put the file mode in the upper 16 bits of the external attributes: 0x81A40000
// gives 0x81A4, octal 100644, a regular file. A mode of zero counts as absent.
std::optional<std::uint32_t> ZipEntry::unix_mode() const {
  if (made_by_system() != static_cast<std::uint8_t>(ZipHostSystem::unix_like)) return std::nullopt;
  const std::uint32_t mode = external_attributes >> 16;
  if (mode == 0) return std::nullopt;
  return mode;
}

// The copy shares the parsed directory and swaps only the source. Nothing is parsed again, so the
// new source must hold the same archive bytes or the stored offsets will not fit it.
ZipArchive ZipArchive::with_source(std::unique_ptr<ZipSource> source) const {
  ZipArchive other = *this;
  other.source_ = std::move(source);
  return other;
}

// Parses and validates the whole directory before building an archive, so later calls can rely on
// data_limits and on entries lying apart. Local headers are not read here; locate_entry_data does
// that per entry.
Result<ZipArchive> ZipArchive::read(std::unique_ptr<ZipSource> source) {
  if (!source) return fail("no archive to read");
  BRACKWEN_TRY_ASSIGN(end, find_end_record(*source));
  // The sum is checked because both values come from the file. A gap between the directory and the
  // end record is allowed, an overlap is not.
  const auto directory_end = checked_add(end.directory_offset, end.directory_size);
  if (!directory_end || *directory_end > end.position) {
    return fail("central directory lies outside the archive");
  }

  Directory directory;
  // Each entry takes at least a fixed-size header, so the directory's size bounds the count
  // whatever the end record claims.
  directory.entries.reserve(static_cast<std::size_t>(
      std::min<std::uint64_t>(end.entry_count, end.directory_size / kCentralHeaderSize)));
  SequentialReader reader(*source, end.directory_offset, end.directory_size);
  // Driven by the directory's byte size, not by the claimed count, so stray bytes after the last
  // entry fail as a truncated or damaged record.
  while (reader.remaining() != 0) {
    BRACKWEN_TRY_ASSIGN(entry, read_directory_entry(reader, directory.entries.size()));
    directory.entries.push_back(std::move(entry));
  }
  // Writers that know no ZIP64 let a count past 65,535 wrap around in the end record; the
  // directory itself still lists every entry.
  const std::uint64_t count = directory.entries.size();
  // A ZIP64 count must match exactly, a plain one only in its low 16 bits: 65,537 entries agree
  // with a recorded 1.
  if (end.zip64 ? count != end.entry_count : (count & 0xFFFF) != end.entry_count) {
    return fail("central directory lists " + std::to_string(count) +
                " entries but the end record says " + std::to_string(end.entry_count));
  }

  // Every entry's header, name and data must lie before the directory and apart from every
  // other entry's: overlapping entries would let a small file expand many times over.
  const std::size_t n = directory.entries.size();
  // Sorts indexes instead of entries, so the entries keep the directory's order, which is also the
  // numbering that open_entry takes.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return directory.entries[a].local_header_offset < directory.entries[b].local_header_offset;
  });
  directory.data_limits.assign(n, end.directory_offset);
  for (std::size_t k = 0; k < n; ++k) {
    const ZipEntry& entry = directory.entries[order[k]];
    const std::uint64_t limit =
        k + 1 < n ? directory.entries[order[k + 1]].local_header_offset : end.directory_offset;
    // The least room the entry can need: fixed header, name and data. With a 5-byte name and 100
    // bytes of data that is 135 bytes. The local extra field's length is unknown at this point, so
    // locate_entry_data checks against the limit again with it included.
    std::optional<std::uint64_t> extent =
        checked_add(entry.local_header_offset, kLocalHeaderSize + entry.raw_name.size());
    if (extent) extent = checked_add(*extent, entry.compressed_size);
    if (!extent || *extent > end.directory_offset) {
      return fail("entry " + quote_name(entry.name) + " lies outside the archive's data");
    }
    // For the last entry limit is the directory's offset, which the test above has already
    // covered, so order[k + 1] exists whenever this is true. Two entries sharing one header are
    // caught here as well, since limit then equals the entry's own offset.
    if (*extent > limit) {
      return fail("entries " + quote_name(entry.name) + " and " +
                  quote_name(directory.entries[order[k + 1]].name) + " overlap");
    }
    directory.data_limits[order[k]] = limit;
  }
  ZipArchive archive;
  archive.source_ = std::shared_ptr<ZipSource>(std::move(source));
  archive.directory_ = std::make_shared<const Directory>(std::move(directory));
  return archive;
}

Result<ZipArchive> open_zip_archive(const std::filesystem::path& path) {
  BRACKWEN_TRY_ASSIGN(source, open_zip_file(path));
  return ZipArchive::read(std::move(source));
}

// ---------------------------------------------------------------------------------------------

class ZipEntryReader::Impl {
 public:
  // data_limit bounds the look for a descriptor; the data itself ends compressed_size bytes after
  // data_offset. Both places that construct an Impl have checked that range beforehand.
  Impl(std::shared_ptr<ZipSource> source, const ZipEntry& entry, std::unique_ptr<Decoder> decoder,
       std::uint64_t data_offset, std::uint64_t data_limit, bool has_descriptor)
      : source_(std::move(source)),
        name_(entry.name),
        expected_crc_(entry.crc32),
        expected_size_(entry.uncompressed_size),
        compressed_size_(entry.compressed_size),
        next_offset_(data_offset),
        compressed_left_(entry.compressed_size),
        data_limit_(data_limit),
        has_descriptor_(has_descriptor),
        decoder_(std::move(decoder)) {}

  // For a nonzero length, returns 0 only once the entry has ended and passed its checks. An error
  // sticks: later calls repeat the message instead of resuming a broken stream.
  Result<std::size_t> read(char* buffer, std::size_t length) {
    if (!error_.empty()) return fail(error_);
    if (done_) return std::size_t{0};
    // Answered here because a decoder given no room could look stalled to step. This 0 does not
    // mean the end.
    if (length == 0) return std::size_t{0};
    // Staged bytes go out before anything more is decoded, so a large read that follows small ones
    // cannot overtake them.
    if (staged_pos_ == staged_.size()) {
      // Large reads, and codecs that do not ask for much room, decode straight into the caller's
      // buffer and save a copy.
      if (length >= kChunkSize || !decoder_->wants_large_output()) {
        auto result = step(reinterpret_cast<std::uint8_t*>(buffer), length);
        if (!result) error_ = result.error();
        return result;
      }
      // Small reads are served from a larger decoded chunk for codecs whose fast paths need
      // room; inflate slows down noticeably on 8 KiB output buffers.
      staged_.resize(kChunkSize);
      auto result = step(staged_.data(), staged_.size());
      if (!result) {
        staged_.clear();
        staged_pos_ = 0;
        error_ = result.error();
        return result;
      }
      // Shrinks the buffer to what was decoded, so its size marks the end of the valid bytes. That
      // may be far less than a full chunk; a read that finds them used up decodes again.
      staged_.resize(*result);
      staged_pos_ = 0;
      if (*result == 0) return std::size_t{0};
    }
    const std::size_t n = std::min(length, staged_.size() - staged_pos_);
    std::memcpy(buffer, staged_.data() + staged_pos_, n);
    staged_pos_ += n;
    return n;
  }

 private:
  // Runs the decoder until it yields something and returns that first piece, so a result shorter
  // than length is normal. When the stream has ended, finish must pass before 0 is returned.
  Result<std::size_t> step(std::uint8_t* out, std::size_t length) {
    // An entry that is empty on both sides has no compressed bytes to feed a decoder, so it goes
    // straight to the final checks.
    if (compressed_size_ == 0 && expected_size_ == 0) stream_ended_ = true;
    int idle_rounds = 0;
    while (!stream_ended_) {
      // Refills only when the buffered input is used up, and no leftover bytes are joined to a new
      // chunk. A decoder must therefore take in partial codes itself; one that keeps leaving them
      // behind runs into the stall check.
      if (in_pos_ == input_.size() && compressed_left_ != 0) {
        const std::size_t chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(compressed_left_, kInputChunkSize));
        input_.resize(chunk);
        BRACKWEN_TRY(source_->read_at(next_offset_, reinterpret_cast<char*>(input_.data()), chunk));
        next_offset_ += chunk;
        compressed_left_ -= chunk;
        in_pos_ = 0;
      }
      // True as soon as the last chunk is loaded, even while the decoder still has those bytes to
      // work through.
      const bool input_ended = compressed_left_ == 0;
      auto decoded = decoder_->decode(std::span(input_).subspan(in_pos_), std::span(out, length),
                                      input_ended);
      if (!decoded) return fail(quote_name(name_) + ": " + decoded.error());
      const DecodeStep& s = *decoded;
      in_pos_ += s.consumed;
      // Kept in the object because the last output may arrive together with the end mark; the next
      // call then skips the loop and runs finish.
      stream_ended_ = s.finished;
      // total_out_ does not exceed expected_size_, so the subtraction below cannot wrap. With 100
      // bytes declared and 90 delivered, a piece of 10 passes and one of 11 fails.
      if (s.produced != 0) {
        // Caught as soon as it happens, so a bomb never gets past its declared size.
        if (s.produced > expected_size_ - total_out_) {
          return fail(quote_name(name_) + " decompresses to more than its declared size of " +
                      std::to_string(expected_size_) + " bytes");
        }
        total_out_ += s.produced;
        crc_ = crc32_update(crc_, out, s.produced);
        return s.produced;
      }
      if (s.finished) break;
      // Neither output nor input moved. If the input has also ended and is used up, another round
      // could change nothing, so the stream was cut short.
      if (s.consumed == 0) {
        if (input_ended && in_pos_ == input_.size()) {
          return fail(quote_name(name_) + ": compressed data is truncated");
        }
        // Decoders always move when given input and room; this only guards against a stall.
        if (++idle_rounds > 3) return fail(quote_name(name_) + ": decoder made no progress");
      } else {
        // Taking input counts as progress even without output, as when a decoder works through
        // tables. It takes four idle rounds in a row to fail.
        idle_rounds = 0;
      }
    }
    // done_ is set only if this passes; on failure read stores the message in error_, so the
    // checks are not run a second time.
    BRACKWEN_TRY(finish());
    done_ = true;
    return std::size_t{0};
  }

  // step has already refused surplus output, so a difference in size can only mean too little.
  // Size is tested before the CRC-32 so that a short entry is reported as short and not as a
  // checksum mismatch.
  Status finish() {
    if (total_out_ != expected_size_) {
      return fail(quote_name(name_) + " is shorter than its declared size (" +
                  std::to_string(total_out_) + " of " + std::to_string(expected_size_) + " bytes)");
    }
    if (crc_ != expected_crc_) {
      return fail("CRC-32 mismatch in " + quote_name(name_) + " (expected " + hex32(expected_crc_) +
                  ", got " + hex32(crc_) + ")");
    }
    if (has_descriptor_) return check_descriptor();
    return {};
  }

  // The descriptor after the data repeats the CRC-32 and sizes; it may or may not start with
  // a signature, and carries 8-byte sizes in ZIP64 archives. Any form that agrees is accepted.
  Status check_descriptor() {
    // Fetching a chunk moves its length from compressed_left_ to next_offset_, so their sum stays
    // the same even if the decoder finished before all input was fetched.
    const std::uint64_t start = next_offset_ + compressed_left_;  // the data's end
    const std::uint64_t room = data_limit_ > start ? data_limit_ - start : 0;
    // The longest form takes 24 bytes: signature, CRC-32 and two 8-byte sizes. Staying within room
    // keeps the next entry or the directory from being read as part of it.
    const std::size_t available = static_cast<std::size_t>(std::min<std::uint64_t>(room, 24));
    std::array<char, 24> d{};
    BRACKWEN_TRY(source_->read_at(start, d.data(), available));
    // Tries forms of 24, 16, 20 and 12 bytes in that order. A CRC-32 that happens to equal the
    // signature is still handled, because a signed form that disagrees falls through to the
    // unsigned ones.
    for (const bool signed_form : {true, false}) {
      for (const bool wide : {true, false}) {
        const std::size_t skip = signed_form ? 4 : 0;
        const std::size_t size = skip + 4 + (wide ? 16 : 8);
        if (size > available) continue;
        if (signed_form && le32(d.data()) != kDataDescriptorSignature) continue;
        const char* p = d.data() + skip;
        // The 4-byte sizes are widened, not the expected ones cut down, so the narrow form can
        // match only sizes that fit in 32 bits.
        const std::uint64_t compressed = wide ? le64(p + 4) : le32(p + 4);
        const std::uint64_t uncompressed = wide ? le64(p + 12) : le32(p + 8);
        if (le32(p) == expected_crc_ && compressed == compressed_size_ &&
            uncompressed == expected_size_) {
          return {};
        }
      }
    }
    return fail("data descriptor of " + quote_name(name_) + " does not match the central directory");
  }

  // Shared ownership, with the entry's values copied below, lets a reader outlive the ZipArchive
  // that opened it.
  std::shared_ptr<ZipSource> source_;
  std::string name_;
  std::uint32_t expected_crc_;
  std::uint64_t expected_size_;
  std::uint64_t compressed_size_;
  std::uint64_t next_offset_;
  std::uint64_t compressed_left_;
  std::uint64_t data_limit_;
  bool has_descriptor_;
  std::unique_ptr<Decoder> decoder_;
  std::vector<std::uint8_t> input_;
  std::size_t in_pos_ = 0;
  // Decoded bytes waiting for small reads; those before staged_pos_ have been handed out.
  std::vector<std::uint8_t> staged_;
  std::size_t staged_pos_ = 0;
  std::uint64_t total_out_ = 0;
  std::uint32_t crc_ = 0;
  // Says that the decoder is finished, while done_ says that size, CRC-32 and any descriptor have
  // been checked too.
  bool stream_ended_ = false;
  bool done_ = false;
  std::string error_;
};

// The special members are defined down here because unique_ptr needs the complete Impl to destroy
// it.
ZipEntryReader::ZipEntryReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

// Not to be called on a moved-from reader, whose impl_ is null.
Result<std::size_t> ZipEntryReader::read(char* buffer, std::size_t length) {
  return impl_->read(buffer, length);
}

Result<ZipEntryReader> ZipArchive::open_entry(std::size_t index) const {
  // Has to come first: it checks index, which the look-ups below use unchecked.
  BRACKWEN_TRY_ASSIGN(data, locate_entry_data(index));
  const ZipEntry& entry = directory_->entries[index];
  DecoderParams params{entry.method, entry.flags, entry.uncompressed_size};
  auto decoder = make_decoder(params);
  if (!decoder) return fail(quote_name(entry.name) + ": " + decoder.error());
  return ZipEntryReader(std::make_unique<ZipEntryReader::Impl>(
      source_, entry, std::move(*decoder), data.offset, directory_->data_limits[index],
      data.has_descriptor));
}

// Refuses entries that cannot be decoded, compares the local header with the directory, and works
// out where the data starts. Only the local header can tell that, since its extra field may differ
// in length from the directory's.
Result<ZipArchive::EntryData> ZipArchive::locate_entry_data(std::size_t index) const {
  if (index >= directory_->entries.size()) {
    return fail("no entry number " + std::to_string(index) + " in the archive");
  }
  const ZipEntry& entry = directory_->entries[index];
  const std::string name = quote_name(entry.name);
  if (entry.is_encrypted()) return fail(name + " is encrypted, which is not supported");
  if (!is_supported_method(entry.method)) {
    return fail(name + " uses compression method " + std::to_string(entry.method) +
                ", which is not supported");
  }
  // Code that treats the name as a C string would stop at the NUL and see a shorter name than the
  // one stored.
  if (entry.raw_name.find('\0') != std::string::npos) {
    return fail(name + " has a NUL byte in its name");
  }

  std::array<char, kLocalHeaderSize> h{};
  if (!source_->read_at(entry.local_header_offset, h.data(), h.size()) ||
      le32(h.data()) != kLocalHeaderSignature) {
    return fail("local header of " + name + " is missing or damaged");
  }
  const std::uint16_t flags = le16(h.data() + 6);
  const std::uint16_t method = le16(h.data() + 8);
  const std::uint32_t crc = le32(h.data() + 14);
  const std::uint32_t compressed = le32(h.data() + 18);
  const std::uint32_t uncompressed = le32(h.data() + 22);
  const std::size_t name_length = le16(h.data() + 26);
  const std::size_t extra_length = le16(h.data() + 28);
  const std::string mismatch = "local header of " + name + " does not match the central directory";

  // The local header has its own copy of the flags, so the directory's clean bits do not settle
  // the matter.
  if (flags & (kFlagEncrypted | kFlagStrongEncryption)) {
    return fail(name + " is encrypted, which is not supported");
  }
  if (method != entry.method) return fail(mismatch + " (method)");

  const std::uint64_t limit = directory_->data_limits[index];
  const std::uint64_t name_offset = entry.local_header_offset + kLocalHeaderSize;
  const std::uint64_t data_offset = name_offset + name_length + extra_length;
  // Comparing with what is left avoids a sum that could wrap. With the limit at 1000 and the data
  // starting at 940, up to 60 compressed bytes fit.
  if (data_offset > limit || entry.compressed_size > limit - data_offset) {
    return fail("data of " + name + " runs past the start of the next entry");
  }
  std::string local_name(name_length, '\0');
  std::string extra(extra_length, '\0');
  BRACKWEN_TRY(source_->read_at(name_offset, local_name.data(), name_length));
  BRACKWEN_TRY(source_->read_at(name_offset + name_length, extra.data(), extra_length));
  // Compares the undecoded bytes, so differing encoding flags cannot hide or create a mismatch.
  if (local_name != entry.raw_name) return fail(mismatch + " (name)");

  // With a descriptor the local CRC-32 and sizes may be left at zero, so they are not compared;
  // the reader checks the descriptor behind the data instead.
  const bool has_descriptor = (flags & kFlagDataDescriptor) != 0;
  if (!has_descriptor) {
    // Without a descriptor the local header carries the real values; ZIP64 sizes sit in its
    // extra field when the 32-bit fields are saturated.
    ZipEntry local;
    local.compressed_size = compressed;
    local.uncompressed_size = uncompressed;
    bool unused = false;
    // The 0 stands in for a disk number, which local headers do not carry. If saturated sizes have
    // no usable ZIP64 field, the size comparison is skipped and the directory's sizes apply.
    const bool have_sizes = static_cast<bool>(apply_zip64_extra(extra, local, unused, 0));
    if (crc != entry.crc32) return fail(mismatch + " (CRC-32)");
    if (have_sizes && (local.compressed_size != entry.compressed_size ||
                       local.uncompressed_size != entry.uncompressed_size)) {
      return fail(mismatch + " (sizes)");
    }
  }

  return EntryData{data_offset, has_descriptor};
}

// Tells a miss from a failure: nullopt means that no local header starts at offset, an error that
// a read failed. A caller can thus probe an offset without knowing what lies there.
Result<std::optional<LocalEntry>> read_local_header(ZipSource& source, std::uint64_t offset) {
  std::array<char, kLocalHeaderSize> h{};
  // The first test keeps the subtraction from wrapping for an offset past the end.
  if (offset > source.size() || source.size() - offset < h.size()) return std::nullopt;
  BRACKWEN_TRY(source.read_at(offset, h.data(), h.size()));
  if (le32(h.data()) != kLocalHeaderSignature) return std::nullopt;
  LocalEntry local;
  ZipEntry& entry = local.entry;
  entry.version_needed = le16(h.data() + 4);
  entry.flags = le16(h.data() + 6);
  entry.method = le16(h.data() + 8);
  entry.dos_time = le16(h.data() + 10);
  entry.dos_date = le16(h.data() + 12);
  entry.crc32 = le32(h.data() + 14);
  entry.compressed_size = le32(h.data() + 18);
  entry.uncompressed_size = le32(h.data() + 22);
  const std::size_t name_length = le16(h.data() + 26);
  const std::size_t extra_length = le16(h.data() + 28);
  entry.raw_name.resize(name_length);
  std::string extra(extra_length, '\0');
  BRACKWEN_TRY(source.read_at(offset + kLocalHeaderSize, entry.raw_name.data(), name_length));
  BRACKWEN_TRY(source.read_at(offset + kLocalHeaderSize + name_length, extra.data(), extra_length));
  entry.name = decode_name(entry.raw_name, entry.flags);
  bool unused = false;
  const bool have_sizes = static_cast<bool>(apply_zip64_extra(extra, entry, unused, 0));
  // Set after the ZIP64 step, which would otherwise take a real offset of 0xFFFFFFFF for a
  // saturated field and look for its replacement.
  entry.local_header_offset = offset;
  local.data_offset = offset + kLocalHeaderSize + name_length + extra_length;
  // A descriptor means the header's sizes may be placeholders, so they do not count as known
  // whatever they hold.
  local.sizes_known = have_sizes && (entry.flags & kFlagDataDescriptor) == 0;
  return local;
}

// Opens an entry from its local header alone. There is no directory to compare with, so the reader
// checks the output against the size and CRC-32 that this header gives.
Result<ZipEntryReader> open_local_entry(std::shared_ptr<ZipSource> source, const LocalEntry& local) {
  const ZipEntry& entry = local.entry;
  const std::string name = quote_name(entry.name);
  if (entry.is_encrypted()) return fail(name + " is encrypted, which is not supported");
  if (!local.sizes_known) return fail("the local header of " + name + " does not give its sizes");
  const auto data_end = checked_add(local.data_offset, entry.compressed_size);
  if (!data_end || *data_end > source->size()) {
    return fail("data of " + name + " runs past the end of the archive");
  }
  auto decoder = make_decoder({entry.method, entry.flags, entry.uncompressed_size});
  if (!decoder) return fail(name + ": " + decoder.error());
  // sizes_known rules out a descriptor, so none is looked for and the data's own end can serve as
  // the limit.
  return ZipEntryReader(std::make_unique<ZipEntryReader::Impl>(
      std::move(source), entry, std::move(*decoder), local.data_offset, *data_end,
      /*has_descriptor=*/false));
}

}  // namespace brackwen::zip
