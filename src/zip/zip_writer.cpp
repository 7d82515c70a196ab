/*
 * Writes a ZIP archive front to back: for each entry a local header and its encoded data, then the
 * central directory and the end records. begin_entry sets up current_, write feeds its encoder,
 * and the encoder's output goes through sink and emit, which keep the compressed size and the
 * archive offset. end_entry settles the sizes and CRC-32 and moves the entry to finished_, from
 * which finish builds the directory. One entry is open at a time, and a failure once output has
 * begun makes later calls fail too.
 */
#include "zip/zip_writer.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <utility>

#include "platform/files.h"
#include "zip/crc32.h"
#include "zip/encoders.h"

namespace brackwen::zip {
namespace {

using namespace format;

// Callers set errno to 0 before the stream operation, so a stale error is not reported; if the
// stream fails without setting it, the generic text is used.
std::string last_system_error() {
  const int error_number = errno;
  return error_number != 0 ? platform::system_error_text(error_number)
                           : std::string("Input/output error");
}

// Low byte first, as ZIP stores its numbers: 0x1234 becomes 34 12. put32 and put64 build on this
// by writing their low half first.
void put16(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}
void put64(std::string& out, std::uint64_t value) {
  put32(out, static_cast<std::uint32_t>(value));
  put32(out, static_cast<std::uint32_t>(value >> 32));
}
std::uint32_t clamp32(std::uint64_t value) {
  return value >= kMax32 ? kMax32 : static_cast<std::uint32_t>(value);
}

class FileOutput final : public ZipOutput {
 public:
  explicit FileOutput(std::ofstream stream) : stream_(std::move(stream)) {}

  Status write(std::string_view bytes) override {
    errno = 0;
    stream_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!stream_) return fail(last_system_error());
    return {};
  }

  bool can_overwrite() const override { return true; }

  // Returns to the old end afterwards so that the next write appends again. One check at the end
  // is enough, because a stream that has failed stays failed through the later calls.
  Status overwrite(std::uint64_t offset, std::string_view bytes) override {
    errno = 0;
    const std::streampos end = stream_.tellp();
    stream_.seekp(static_cast<std::streamoff>(offset));
    stream_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    stream_.seekp(end);
    if (!stream_) return fail(last_system_error());
    return {};
  }

  ~FileOutput() override = default;

 private:
  std::ofstream stream_;
};

class StringOutput final : public ZipOutput {
 public:
  // Starts empty so that positions in the string match the writer's offsets, which count from 0.
  // The string belongs to the caller and must outlive this object.
  explicit StringOutput(std::string& bytes) : bytes_(bytes) { bytes_.clear(); }

  Status write(std::string_view bytes) override {
    bytes_.append(bytes);
    return {};
  }

  bool can_overwrite() const override { return true; }

  Status overwrite(std::uint64_t offset, std::string_view bytes) override {
    // Only bytes already written may be replaced; the string never grows here.
    if (offset > bytes_.size() || bytes.size() > bytes_.size() - offset) {
      return fail("overwrite past the end of the output");
    }
    bytes_.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
    return {};
  }

 private:
  std::string& bytes_;
};

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::uint16_t version_needed_for(ZipMethod method, bool zip64) {
  std::uint16_t version = kVersionDefault;
  if (method == ZipMethod::bzip2) version = kVersionBzip2;
  if (method == ZipMethod::lzma || method == ZipMethod::xz || method == ZipMethod::zstd) {
    version = kVersionLzma;
  }
  // ZIP64 can only raise the version, so a method that already needs a higher one keeps it.
  if (zip64) version = std::max(version, kVersionZip64);
  return version;
}

}  // namespace

// Default for outputs that can only append. begin_entry asks can_overwrite first and refuses
// entries that would need this call.
Status ZipOutput::overwrite(std::uint64_t, std::string_view) {
  return fail("this output cannot go back to fill in a header");
}

Result<std::unique_ptr<ZipOutput>> create_zip_output_file(const std::filesystem::path& path) {
  errno = 0;
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  if (!stream) return fail(last_system_error());
  return std::unique_ptr<ZipOutput>(std::make_unique<FileOutput>(std::move(stream)));
}

std::unique_ptr<ZipOutput> string_zip_output(std::string& bytes) {
  return std::make_unique<StringOutput>(bytes);
}

class ZipWriter::Impl {
 public:
  explicit Impl(std::unique_ptr<ZipOutput> output) : output_(std::move(output)) {}

  // The checks up to the encoder's creation fail without writing anything or marking the archive
  // failed, so the caller may correct the options and try again.
  Status begin_entry(const ZipEntryOptions& options) {
    BRACKWEN_TRY(usable());
    if (open_) return fail("an entry is already open");
    if (options.name.empty()) return fail("an entry needs a name");
    if (options.name.size() > kMax16) return fail("entry name is too long");
    // Without a descriptor, end_entry has to go back and fill the CRC-32 and sizes into the local
    // header.
    if (!options.data_descriptor && !output_->can_overwrite()) {
      return fail("this output needs entries with data descriptors");
    }
    auto encoder = make_encoder(options.method, options.level);
    if (!encoder) return fail(encoder.error());

    Entry entry;
    entry.options = options;
    entry.encoder = std::move(*encoder);
    entry.offset = offset_;
    entry.flags = entry.encoder->flags();
    if (options.data_descriptor) entry.flags |= kFlagDataDescriptor;
    // Plain ASCII names read the same with or without the flag, so it is set only where the
    // encoding matters.
    if (options.name_encoding == ZipNameEncoding::utf8 && !is_ascii(options.name)) {
      entry.flags |= kFlagUtf8;
    }
    // This must be decided before any data is seen, because the ZIP64 extra field changes the
    // header's length and the header is later overwritten in place. An expected size of 5 GiB
    // selects it; an unknown size does not.
    entry.zip64_local = options.zip64 == Zip64Mode::always ||
                        (options.expected_size && *options.expected_size >= kMax32);
    current_ = std::move(entry);
    open_ = true;
    return guard(emit(local_header(current_, false)));
  }

  Status write(std::string_view data) {
    BRACKWEN_TRY(usable());
    if (!open_) return fail("no entry is open");
    if (data.empty()) return {};
    // The CRC-32 and this size cover the data before encoding; the compressed size is counted in
    // sink as the encoder gives bytes out.
    current_.crc = crc32_update(current_.crc, data.data(), data.size());
    current_.uncompressed += data.size();
    return guard(current_.encoder->encode(data, sink()));
  }

  Status end_entry() {
    BRACKWEN_TRY(usable());
    if (!open_) return fail("no entry is open");
    // The encoder may still hold back output, so it has to finish before the compressed size is
    // tested or written.
    BRACKWEN_TRY(guard(current_.encoder->finish(sink())));
    // Finished entries are kept until the archive ends, so the encoder is released now instead of
    // staying alive with each one.
    current_.encoder.reset();
    Entry& e = current_;
    // The header on disk has room for 32-bit sizes only, and it can't grow with data behind it.
    // The failure sticks because that data is already written.
    if (!e.zip64_local && (e.uncompressed >= kMax32 || e.compressed >= kMax32)) {
      return guard(fail("entry \"" + e.options.name +
                        "\" reached 4 GiB without ZIP64 fields; give its expected size"));
    }
    if (e.options.data_descriptor) {
      std::string descriptor;
      put32(descriptor, kDataDescriptorSignature);
      put32(descriptor, e.crc);
      // The width of the sizes must match the choice made in the local header. The compressed size
      // comes first here, whereas the ZIP64 extra field puts the uncompressed size first.
      if (e.zip64_local) {
        put64(descriptor, e.compressed);
        put64(descriptor, e.uncompressed);
      } else {
        put32(descriptor, static_cast<std::uint32_t>(e.compressed));
        put32(descriptor, static_cast<std::uint32_t>(e.uncompressed));
      }
      BRACKWEN_TRY(guard(emit(descriptor)));
    } else {
      // Replaces the header byte for byte at its old place. It bypasses emit because the archive
      // does not get longer and offset_ must stay at the end.
      BRACKWEN_TRY(guard(output_->overwrite(e.offset, local_header(e, true))));
    }
    e.options.expected_size.reset();
    // e refers to current_, so it must not be used after this move; the fresh Entry resets the
    // CRC-32 and the counters for the next one.
    finished_.push_back(std::move(e));
    current_ = Entry{};
    open_ = false;
    return {};
  }

  // Marks the archive failed, for a failure the writer did not see itself.
  Status fail_sticky(std::string message) { return guard(fail(std::move(message))); }

  // An open entry or an overlong comment is refused before anything is written, so the caller can
  // still correct it and call again.
  Status finish(std::string_view comment) {
    BRACKWEN_TRY(usable());
    if (open_) return fail("an entry is still open");
    if (comment.size() > kMaxCommentSize) return fail("archive comment is too long");
    const std::uint64_t directory_offset = offset_;
    bool any_forced = false;
    for (const Entry& e : finished_) {
      BRACKWEN_TRY(guard(emit(central_header(e))));
      any_forced = any_forced || e.options.zip64 == Zip64Mode::always;
    }
    const std::uint64_t directory_size = offset_ - directory_offset;
    const std::uint64_t count = finished_.size();
    // The limits themselves count as too big, since a field holding its maximum means "look in the
    // ZIP64 record". A 5 GiB entry that compresses to a few megabytes need not trigger this: its
    // own extra field carries the size.
    const bool zip64 = any_forced || count >= kMax16 || directory_size >= kMax32 ||
                       directory_offset >= kMax32;
    std::string end;
    if (zip64) {
      // The end records are collected in memory and emitted together, so offset_ is still the
      // place where the ZIP64 record will start, which the locator has to give.
      const std::uint64_t zip64_offset = offset_;
      put32(end, kZip64EndSignature);
      // The record's size field leaves out the signature (4 bytes) and itself (8 bytes); 44 bytes
      // follow it here.
      put64(end, kZip64EndSize - 12);
      put16(end, (static_cast<std::uint32_t>(ZipHostSystem::unix_like) << 8) | kVersionLzma);
      put16(end, kVersionZip64);
      // Both disk numbers are 0 because the archive is a single file, which is also why the entry
      // count is written twice, for this disk and for the whole archive.
      put32(end, 0);
      put32(end, 0);
      put64(end, count);
      put64(end, count);
      put64(end, directory_size);
      put64(end, directory_offset);
      put32(end, kZip64LocatorSignature);
      put32(end, 0);
      put64(end, zip64_offset);
      put32(end, 1);
    }
    put32(end, kEndSignature);
    put16(end, 0);
    put16(end, 0);
    // With ZIP64, all four fields hold their maximum even when the real value would fit, which
    // sends readers to the ZIP64 record.
    put16(end, zip64 ? kMax16 : static_cast<std::uint32_t>(count));
    put16(end, zip64 ? kMax16 : static_cast<std::uint32_t>(count));
    put32(end, zip64 ? kMax32 : clamp32(directory_size));
    put32(end, zip64 ? kMax32 : clamp32(directory_offset));
    put16(end, static_cast<std::uint32_t>(comment.size()));
    end.append(comment);
    BRACKWEN_TRY(guard(emit(end)));
    finished_archive_ = true;
    return {};
  }

 private:
  // What is remembered of an entry from its start until the directory is written. offset is where
  // its local header begins, and zip64_local must not change once that header is out, because the
  // header's length depends on it.
  struct Entry {
    ZipEntryOptions options;
    std::unique_ptr<Encoder> encoder;
    std::uint64_t offset = 0;
    std::uint16_t flags = 0;
    bool zip64_local = false;
    std::uint32_t crc = 0;
    std::uint64_t uncompressed = 0;
    std::uint64_t compressed = 0;
  };

  // error_ doubles as the failure flag: any text in it blocks the public operations.
  Status usable() const {
    if (!error_.empty()) return fail("the archive is unusable after an earlier failure: " + error_);
    if (finished_archive_) return fail("the archive is already finished");
    return {};
  }

  // A failure leaves the output in an unknown state, so it sticks.
  Status guard(Status status) {
    if (!status) error_ = status.error();
    return status;
  }

  // Appended bytes must all pass through here, since offset_ provides the entry offsets and the
  // directory's position. It advances only after the write succeeded.
  Status emit(std::string_view bytes) {
    BRACKWEN_TRY(output_->write(bytes));
    offset_ += bytes.size();
    return {};
  }

  // Counts towards whichever entry is current when it is called, so it may only be used while that
  // entry is open.
  EncodedSink sink() {
    return [this](std::string_view bytes) -> Status {
      current_.compressed += bytes.size();
      return emit(bytes);
    };
  }

  // The host system tells readers how to take the external attributes, so Unix is claimed only
  // when a mode is recorded there.
  std::uint16_t version_made_by(const Entry& e) const {
    const auto system = e.options.unix_mode ? ZipHostSystem::unix_like : ZipHostSystem::ms_dos;
    return static_cast<std::uint16_t>((static_cast<std::uint32_t>(system) << 8) | kVersionLzma);
  }

  // Written once with zeros when the entry starts, and again with the real values when it
  // ends (unless a data descriptor carries them); both have the same length.
  std::string local_header(const Entry& e, bool sizes_known) const {
    const bool descriptor = e.options.data_descriptor;
    std::string h;
    put32(h, kLocalHeaderSignature);
    put16(h, version_needed_for(e.options.method, e.zip64_local));
    put16(h, e.flags);
    put16(h, static_cast<std::uint16_t>(e.options.method));
    put16(h, e.options.dos_time);
    put16(h, e.options.dos_date);
    // With a descriptor the CRC-32 and sizes stay 0 here, as the real values follow the data.
    const bool fill = sizes_known && !descriptor;
    put32(h, fill ? e.crc : 0);
    if (e.zip64_local) {
      put32(h, kMax32);
      put32(h, kMax32);
    } else {
      put32(h, fill ? static_cast<std::uint32_t>(e.compressed) : 0);
      put32(h, fill ? static_cast<std::uint32_t>(e.uncompressed) : 0);
    }
    put16(h, static_cast<std::uint32_t>(e.options.name.size()));
    // The extra field is 20 bytes: a 2-byte id, a 2-byte length and two 8-byte sizes.
    put16(h, e.zip64_local ? 20 : 0);
    h.append(e.options.name);
    if (e.zip64_local) {
      put16(h, kZip64ExtraId);
      put16(h, 16);
      put64(h, fill ? e.uncompressed : 0);
      put64(h, fill ? e.compressed : 0);
    }
    return h;
  }

  // Unlike the local header, the extra field here holds just the values that don't fit, in the
  // fixed order size, compressed size, offset. A small entry starting at 5 GiB gets a 12-byte
  // extra (4 + 8) with the offset alone, and only its 32-bit offset field is set to the maximum.
  std::string central_header(const Entry& e) const {
    const bool forced = e.options.zip64 == Zip64Mode::always;
    const bool big_size = forced || e.uncompressed >= kMax32;
    const bool big_compressed = forced || e.compressed >= kMax32;
    const bool big_offset = forced || e.offset >= kMax32;
    std::string extra;
    if (big_size || big_compressed || big_offset) {
      std::string fields;
      if (big_size) put64(fields, e.uncompressed);
      if (big_compressed) put64(fields, e.compressed);
      if (big_offset) put64(fields, e.offset);
      put16(extra, kZip64ExtraId);
      put16(extra, static_cast<std::uint32_t>(fields.size()));
      extra += fields;
    }
    const bool is_dir = !e.options.name.empty() &&
                        (e.options.name.back() == '/' || e.options.name.back() == '\\');
    // 0x10 is the DOS directory attribute in the low byte, while the Unix mode fills the upper 16
    // bits. A directory with octal mode 040755 (0x41ED) gives 0x41ED0010.
    std::uint32_t attributes = is_dir ? 0x10 : 0;
    if (e.options.unix_mode) attributes |= *e.options.unix_mode << 16;

    std::string h;
    put32(h, kCentralHeaderSignature);
    put16(h, version_made_by(e));
    // An entry whose local header has ZIP64 fields still needs the ZIP64 version, even when its
    // sizes turned out small and the extra field here is empty.
    put16(h, version_needed_for(e.options.method, !extra.empty() || e.zip64_local));
    put16(h, e.flags);
    put16(h, static_cast<std::uint16_t>(e.options.method));
    put16(h, e.options.dos_time);
    put16(h, e.options.dos_date);
    put32(h, e.crc);
    put32(h, big_compressed ? kMax32 : static_cast<std::uint32_t>(e.compressed));
    put32(h, big_size ? kMax32 : static_cast<std::uint32_t>(e.uncompressed));
    put16(h, static_cast<std::uint32_t>(e.options.name.size()));
    put16(h, static_cast<std::uint32_t>(extra.size()));
    put16(h, 0);  // comment
    put16(h, 0);  // disk
    put16(h, 0);  // internal attributes
    put32(h, attributes);
    put32(h, big_offset ? kMax32 : static_cast<std::uint32_t>(e.offset));
    h.append(e.options.name);
    h.append(extra);
    return h;
  }

  std::unique_ptr<ZipOutput> output_;
  std::uint64_t offset_ = 0;
  Entry current_;
  bool open_ = false;
  bool finished_archive_ = false;
  // Kept in the order written, which becomes the order of the central directory.
  std::vector<Entry> finished_;
  std::string error_;
};

ZipWriter::ZipWriter(std::unique_ptr<ZipOutput> output)
    : impl_(std::make_unique<Impl>(std::move(output))) {}
// A moved-from writer has no Impl, so it may only be assigned to or destroyed.
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
// Does not call finish: an archive dropped before that has no central directory.
ZipWriter::~ZipWriter() = default;

Status ZipWriter::begin_entry(const ZipEntryOptions& options) { return impl_->begin_entry(options); }
Status ZipWriter::write(std::string_view data) { return impl_->write(data); }
Status ZipWriter::end_entry() { return impl_->end_entry(); }
Status ZipWriter::finish(std::string_view comment) { return impl_->finish(comment); }

Status ZipWriter::add_entry(const ZipEntryOptions& options, std::string_view data) {
  BRACKWEN_TRY(begin_entry(options));
  BRACKWEN_TRY(write(data));
  return end_entry();
}

// A file that can't be opened fails before begin_entry, so the archive stays usable and the caller
// may go on with other files.
Status ZipWriter::add_file(ZipEntryOptions options, const std::filesystem::path& path) {
  errno = 0;
  // Opening at the end lets tellg give the size, which begin_entry needs to choose ZIP64 for large
  // files.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return fail("could not open " + path.string() + ": " + last_system_error());
  const std::streamoff size = in.tellg();
  in.seekg(0);
  if (size >= 0) options.expected_size = static_cast<std::uint64_t>(size);
  BRACKWEN_TRY(begin_entry(options));
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    errno = 0;
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize got = in.gcount();
    // The last read usually comes up short yet still delivers data, so the bytes are written
    // before the stream's state is looked at. 100,000 bytes arrive as 65,536 and then 34,464 with
    // end of file set.
    if (got > 0) BRACKWEN_TRY(write({buffer.data(), static_cast<std::size_t>(got)}));
    // Tested before the failure check, because reaching the end in a short read also puts the
    // stream in a failed state.
    if (in.eof()) break;
    if (!in) {
      // Part of the entry is already in the output, so the whole archive has to be marked failed.
      return impl_->fail_sticky("could not read " + path.string() + ": " + last_system_error());
    }
  }
  return end_entry();
}

Status ZipWriter::add_directory(std::string name, std::optional<std::uint32_t> unix_mode) {
  // The trailing separator is what marks an entry as a directory, here and in central_header. An
  // empty name becomes "/".
  if (name.empty() || (name.back() != '/' && name.back() != '\\')) name.push_back('/');
  ZipEntryOptions options;
  options.name = std::move(name);
  options.method = ZipMethod::stored;
  options.unix_mode = unix_mode;
  return add_entry(options, {});
}

}  // namespace brackwen::zip
