/*
 * Compresses one ZIP entry's data through zlib, bzip2, liblzma or Zstandard, or passes it on
 * unchanged. make_encoder picks a class by method and runs its init, where it has one, before
 * handing the object out. The caller then feeds encode any number of times and ends with one
 * finish; in the compressing classes both lead to a private run and differ in the action they pass
 * to the library. run fills the object's fixed out_ buffer, gives the filled part to the sink and
 * then reuses the buffer, so a sink must use or copy the bytes before it returns.
 */
#include "zip/encoders.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <string>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

namespace brackwen::zip {
namespace {

constexpr std::size_t kOutChunk = 64 * 1024;

// zlib and bzip2 count input in unsigned int, which is narrower than size_t on 64-bit platforms,
// so larger inputs have to go in as slices.
unsigned int clamp_uint(std::size_t n) {
  return static_cast<unsigned int>(std::min<std::size_t>(n, UINT_MAX));
}

class StoredEncoder final : public Encoder {
 public:
  Status encode(std::string_view input, const EncodedSink& sink) override {
    return input.empty() ? Status{} : sink(input);
  }
  Status finish(const EncodedSink&) override { return {}; }
};

class DeflateEncoder final : public Encoder {
 public:
  DeflateEncoder() = default;
  DeflateEncoder(const DeflateEncoder&) = delete;
  DeflateEncoder& operator=(const DeflateEncoder&) = delete;
  // deflateEnd may run only on a stream that deflateInit2 has set up, hence the flag; an encoder
  // whose init failed skips it.
  ~DeflateEncoder() override {
    if (initialised_) deflateEnd(&stream_);
  }

  // Window bits of -15 select raw deflate with a 32 KiB window and no zlib header or trailer,
  // which is the form ZIP stores. A negative level takes zlib's default, 0 stores without
  // compressing, and anything above 9 becomes 9.
  Status init(int level) {
    if (deflateInit2(&stream_, level < 0 ? Z_DEFAULT_COMPRESSION : std::min(level, 9), Z_DEFLATED,
                     -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return fail("could not start the deflate encoder");
    }
    initialised_ = true;
    return {};
  }

  Status encode(std::string_view input, const EncodedSink& sink) override {
    return run(input, Z_NO_FLUSH, sink);
  }
  Status finish(const EncodedSink& sink) override { return run({}, Z_FINISH, sink); }

 private:
  Status run(std::string_view input, int flush, const EncodedSink& sink) {
    // The body runs once even for empty input; finish depends on this, since it passes no bytes.
    do {
      const std::size_t slice = std::min<std::size_t>(input.size(), UINT_MAX);
      stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
      stream_.avail_in = clamp_uint(slice);
      // Only the last slice carries the caller's flush. With 64-bit sizes, 5 GiB goes in as
      // 4294967295 bytes with Z_NO_FLUSH, then the other 1073741825 with the requested flush.
      const int slice_flush = slice == input.size() ? flush : Z_NO_FLUSH;
      int rc = Z_OK;
      // A full output buffer may mean that more is waiting, so deflate is called again until it
      // leaves room. When finishing, only Z_STREAM_END proves that the final block is out.
      do {
        stream_.next_out = out_.data();
        stream_.avail_out = static_cast<uInt>(out_.size());
        rc = deflate(&stream_, slice_flush);
        // Z_BUF_ERROR is let through: it only says that this call could make no progress, as when
        // the previous one ended exactly at the buffer's end.
        if (rc == Z_STREAM_ERROR) return fail("deflate encoder failed");
        const std::size_t have = out_.size() - stream_.avail_out;
        if (have != 0) BRACKWEN_TRY(sink({reinterpret_cast<const char*>(out_.data()), have}));
      } while (stream_.avail_out == 0 || (slice_flush == Z_FINISH && rc != Z_STREAM_END));
      input.remove_prefix(slice);
    } while (!input.empty());
    return {};
  }

  z_stream stream_{};
  bool initialised_ = false;
  std::array<Bytef, kOutChunk> out_{};
};

class Bzip2Encoder final : public Encoder {
 public:
  Bzip2Encoder() = default;
  Bzip2Encoder(const Bzip2Encoder&) = delete;
  Bzip2Encoder& operator=(const Bzip2Encoder&) = delete;
  ~Bzip2Encoder() override {
    if (initialised_) BZ2_bzCompressEnd(&stream_);
  }

  // bzip2 takes a block size of 1 to 9 in units of 100 kB. Level 0 and negative levels both give
  // 9, so here 0 does not mean the least compression.
  Status init(int level) {
    // Null allocator fields make the library use its own malloc and free.
    std::memset(&stream_, 0, sizeof stream_);
    const int block_size = level < 1 ? 9 : std::min(level, 9);
    if (BZ2_bzCompressInit(&stream_, block_size, 0, 0) != BZ_OK) {
      return fail("could not start the bzip2 encoder");
    }
    initialised_ = true;
    return {};
  }

  Status encode(std::string_view input, const EncodedSink& sink) override {
    // The library calls a run step that moves nothing a parameter error.
    if (input.empty()) return {};
    return run(input, BZ_RUN, sink);
  }
  Status finish(const EncodedSink& sink) override { return run({}, BZ_FINISH, sink); }

 private:
  Status run(std::string_view input, int action, const EncodedSink& sink) {
    do {
      const std::size_t slice = std::min<std::size_t>(input.size(), UINT_MAX);
      stream_.next_in = const_cast<char*>(input.data());
      stream_.avail_in = clamp_uint(slice);
      const int slice_action = slice == input.size() ? action : BZ_RUN;
      int rc = BZ_OK;
      // Unlike the deflate loop, a run step stops as soon as the input is taken; compressed data
      // still held by the library comes out in later calls, at the latest while finishing.
      do {
        stream_.next_out = out_.data();
        stream_.avail_out = static_cast<unsigned>(out_.size());
        rc = BZ2_bzCompress(&stream_, slice_action);
        // Successful steps return zero or positive codes, BZ_STREAM_END among them, so only
        // negative ones are errors.
        if (rc < 0) return fail("bzip2 encoder failed");
        const std::size_t have = out_.size() - stream_.avail_out;
        if (have != 0) BRACKWEN_TRY(sink({out_.data(), have}));
      } while (stream_.avail_in != 0 || (slice_action == BZ_FINISH && rc != BZ_STREAM_END));
      input.remove_prefix(slice);
    } while (!input.empty());
    return {};
  }

  bz_stream stream_{};
  bool initialised_ = false;
  std::array<char, kOutChunk> out_{};
};

// Method 14 and method 95 both run through liblzma; they differ in how the stream starts.
class LzmaFamilyEncoder final : public Encoder {
 public:
  LzmaFamilyEncoder() = default;
  LzmaFamilyEncoder(const LzmaFamilyEncoder&) = delete;
  LzmaFamilyEncoder& operator=(const LzmaFamilyEncoder&) = delete;
  // LZMA_STREAM_INIT already puts the stream in a state lzma_end accepts, so no flag is needed to
  // tell whether an init succeeded.
  ~LzmaFamilyEncoder() override { lzma_end(&stream_); }

  // Produces a complete .xz stream with its own headers and CRC64 check, so neither a ZIP-specific
  // header nor a flag bit is set up.
  Status init_xz(int level) {
    const std::uint32_t preset = level < 0 ? LZMA_PRESET_DEFAULT : std::min(level, 9);
    if (lzma_easy_encoder(&stream_, preset, LZMA_CHECK_CRC64) != LZMA_OK) {
      return fail("could not start the XZ encoder");
    }
    return {};
  }

  Status init_lzma(int level) {
    lzma_options_lzma options;
    const std::uint32_t preset = level < 0 ? LZMA_PRESET_DEFAULT : std::min(level, 9);
    // lzma_lzma_preset returns true on failure, not on success.
    if (lzma_lzma_preset(&options, preset)) return fail("could not set up the LZMA encoder");
    // Plain LZMA1 always ends with an end marker, which the entry's flag bit announces.
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    // The raw encoder writes no header of its own, so these five property bytes must reach the
    // decoder through the ZIP header built below.
    std::uint8_t props[5];
    if (lzma_properties_encode(&filters[0], props) != LZMA_OK ||
        lzma_raw_encoder(&stream_, filters) != LZMA_OK) {
      return fail("could not start the LZMA encoder");
    }
    // ZIP's LZMA header: the encoder's version (9.20 here), the properties' length, the properties.
    header_.assign({9, 20, 5, 0});
    // The length is given because the property bytes may include zeros. The finished header has
    // nine bytes: two of version, two of little-endian length, five of properties.
    header_.append(reinterpret_cast<const char*>(props), 5);
    // Kept apart from header_, which run empties after sending it, so that flags() gives the same
    // answer before and after encoding.
    lzma_header_ = true;
    return {};
  }

  Status encode(std::string_view input, const EncodedSink& sink) override {
    return run(input, LZMA_RUN, sink);
  }
  Status finish(const EncodedSink& sink) override { return run({}, LZMA_FINISH, sink); }

  std::uint16_t flags() const override { return lzma_header_ ? format::kFlagLzmaEndMarker : 0; }

 private:
  Status run(std::string_view input, lzma_action action, const EncodedSink& sink) {
    // The header goes out ahead of the first compressed byte. finish comes through here too, so an
    // entry without data still gets it.
    if (!header_.empty()) {
      BRACKWEN_TRY(sink(header_));
      header_.clear();
    }
    stream_.next_in = reinterpret_cast<const std::uint8_t*>(input.data());
    stream_.avail_in = input.size();
    lzma_ret rc = LZMA_OK;
    do {
      stream_.next_out = out_.data();
      stream_.avail_out = out_.size();
      rc = lzma_code(&stream_, action);
      if (rc != LZMA_OK && rc != LZMA_STREAM_END) return fail("LZMA encoder failed");
      const std::size_t have = out_.size() - stream_.avail_out;
      if (have != 0) BRACKWEN_TRY(sink({reinterpret_cast<const char*>(out_.data()), have}));
    } while (stream_.avail_in != 0 || stream_.avail_out == 0 ||
             (action == LZMA_FINISH && rc != LZMA_STREAM_END));
    return {};
  }

  lzma_stream stream_ = LZMA_STREAM_INIT;
  std::string header_;
  bool lzma_header_ = false;
  std::array<std::uint8_t, kOutChunk> out_{};
};

class ZstdEncoder final : public Encoder {
 public:
  ZstdEncoder() = default;
  ZstdEncoder(const ZstdEncoder&) = delete;
  ZstdEncoder& operator=(const ZstdEncoder&) = delete;
  ~ZstdEncoder() override { ZSTD_freeCCtx(context_); }

  // Zstandard reads level 0 as its default, so 0 is raised to 1 to stay a request for fast
  // compression; a negative level leaves the library's default in place.
  Status init(int level) {
    context_ = ZSTD_createCCtx();
    if (context_ == nullptr) return fail("could not start the Zstandard encoder");
    if (level >= 0) {
      const std::size_t rc =
          ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, std::max(level, 1));
      if (ZSTD_isError(rc)) return fail("could not set the Zstandard level");
    }
    // The frame records its checksum-free content; ZIP's CRC-32 covers the data.
    return {};
  }

  Status encode(std::string_view input, const EncodedSink& sink) override {
    return run(input, ZSTD_e_continue, sink);
  }
  Status finish(const EncodedSink& sink) override { return run({}, ZSTD_e_end, sink); }

 private:
  Status run(std::string_view input, ZSTD_EndDirective mode, const EncodedSink& sink) {
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    for (;;) {
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      const std::size_t rc = ZSTD_compressStream2(context_, &out, &in, mode);
      if (ZSTD_isError(rc)) {
        return fail(std::string("Zstandard encoder failed: ") + ZSTD_getErrorName(rc));
      }
      if (out.pos != 0) BRACKWEN_TRY(sink({out_.data(), out.pos}));
      // While continuing, it is enough that the input was taken. When ending, rc estimates the
      // bytes still to be flushed, so only 0 means the frame is complete.
      const bool done = mode == ZSTD_e_end ? rc == 0 : in.pos == in.size;
      if (done) return {};
    }
  }

  ZSTD_CCtx* context_ = nullptr;
  std::array<char, kOutChunk> out_{};
};

}  // namespace

// The encoder is built under its concrete type because init is not part of Encoder, and is
// converted to the base pointer once init has succeeded.
Result<std::unique_ptr<Encoder>> make_encoder(ZipMethod method, int level) {
  switch (method) {
    case ZipMethod::stored:
      return std::unique_ptr<Encoder>(std::make_unique<StoredEncoder>());
    case ZipMethod::deflate: {
      auto encoder = std::make_unique<DeflateEncoder>();
      BRACKWEN_TRY(encoder->init(level));
      return std::unique_ptr<Encoder>(std::move(encoder));
    }
    case ZipMethod::bzip2: {
      auto encoder = std::make_unique<Bzip2Encoder>();
      BRACKWEN_TRY(encoder->init(level));
      return std::unique_ptr<Encoder>(std::move(encoder));
    }
    case ZipMethod::lzma: {
      auto encoder = std::make_unique<LzmaFamilyEncoder>();
      BRACKWEN_TRY(encoder->init_lzma(level));
      return std::unique_ptr<Encoder>(std::move(encoder));
    }
    case ZipMethod::xz: {
      auto encoder = std::make_unique<LzmaFamilyEncoder>();
      BRACKWEN_TRY(encoder->init_xz(level));
      return std::unique_ptr<Encoder>(std::move(encoder));
    }
    case ZipMethod::zstd: {
      auto encoder = std::make_unique<ZstdEncoder>();
      BRACKWEN_TRY(encoder->init(level));
      return std::unique_ptr<Encoder>(std::move(encoder));
    }
    // Leaves the switch for the failure below, which also catches values that match no case.
    case ZipMethod::deflate64:
      break;
  }
  return fail(method_name(static_cast<std::uint16_t>(method)) + " entries cannot be written");
}

}  // namespace brackwen::zip
