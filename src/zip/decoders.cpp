#include "zip/decoders.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#ifdef BRACKWEN_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

#include "zip/inflate64.h"
#include "zip/zip_format.h"

namespace brackwen::zip {
namespace {

// The most memory an LZMA or XZ entry may ask for. The usual presets need well under this
// (64 MiB dictionaries at most); the sizes in a hostile header would otherwise decide it.
constexpr std::uint64_t kLzmaMemoryLimit = 512ull << 20;

// Codec interfaces count in 32-bit units; larger spans are handed over in slices.
unsigned int clamp_uint(std::size_t n) {
  return static_cast<unsigned int>(std::min<std::size_t>(n, UINT_MAX));
}

class StoredDecoder final : public Decoder {
 public:
  Result<DecodeStep> decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                            bool input_ended) override {
    const std::size_t n = std::min(input.size(), output.size());
    if (n != 0) std::memcpy(output.data(), input.data(), n);
    return DecodeStep{n, n, input_ended && n == input.size()};
  }
};

#ifdef BRACKWEN_HAVE_ISAL

// Deflate through ISA-L, whose decoder runs about four times as fast as zlib's on the same data.
class DeflateDecoder final : public Decoder {
 public:
  // Its fast loop, like zlib's, needs room in the output buffer.
  bool wants_large_output() const override { return true; }

  Status init() {
    state_ = std::make_unique<inflate_state>();
    isal_inflate_init(state_.get());
    state_->crc_flag = ISAL_DEFLATE;  // raw deflate data, as ZIP stores it
    return {};
  }

  Result<DecodeStep> decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                            bool /*input_ended*/) override {
    if (state_->block_state == ISAL_BLOCK_FINISH) return DecodeStep{0, 0, true};
    state_->next_in = const_cast<std::uint8_t*>(input.data());
    state_->avail_in = clamp_uint(input.size());
    state_->next_out = output.data();
    state_->avail_out = clamp_uint(output.size());
    const std::uint32_t in_before = state_->avail_in;
    const std::uint32_t out_before = state_->avail_out;
    const int rc = isal_inflate(state_.get());
    DecodeStep step{in_before - state_->avail_in, out_before - state_->avail_out,
                    state_->block_state == ISAL_BLOCK_FINISH};
    switch (rc) {
      case ISAL_DECOMP_OK:
      case ISAL_END_INPUT:
      case ISAL_OUT_OVERFLOW:
        return step;
      case ISAL_INVALID_SYMBOL:
        return fail(std::string("deflate data is corrupt (invalid code)"));
      case ISAL_INVALID_LOOKBACK:
        return fail(std::string("deflate data is corrupt (invalid distance too far back)"));
      default:
        return fail(std::string("deflate data is corrupt (invalid block)"));
    }
  }

 private:
  std::unique_ptr<inflate_state> state_;
};

#else

class DeflateDecoder final : public Decoder {
 public:
  DeflateDecoder() = default;
  // inflate's fast loop stops 258 bytes before the end of the output buffer; with small
  // buffers a good share of the data goes through the slow loop.
  bool wants_large_output() const override { return true; }
  DeflateDecoder(const DeflateDecoder&) = delete;
  DeflateDecoder& operator=(const DeflateDecoder&) = delete;
  ~DeflateDecoder() override {
    if (initialised_) inflateEnd(&stream_);
  }

  Status init() {
    // Negative window bits: raw deflate data, no zlib header or trailer, as ZIP stores it.
    if (inflateInit2(&stream_, -15) != Z_OK) return fail("could not start the deflate decoder");
    initialised_ = true;
    return {};
  }

  Result<DecodeStep> decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                            bool /*input_ended*/) override {
    if (finished_) return DecodeStep{0, 0, true};
    stream_.next_in = const_cast<Bytef*>(input.data());
    stream_.avail_in = clamp_uint(input.size());
    stream_.next_out = output.data();
    stream_.avail_out = clamp_uint(output.size());
    const uInt in_before = stream_.avail_in;
    const uInt out_before = stream_.avail_out;
    const int rc = inflate(&stream_, Z_NO_FLUSH);
    DecodeStep step{in_before - stream_.avail_in, out_before - stream_.avail_out, false};
    switch (rc) {
      case Z_STREAM_END:
        finished_ = true;
        step.finished = true;
        return step;
      case Z_OK:
      case Z_BUF_ERROR:  // no progress possible with what was given; the caller decides
        return step;
      case Z_MEM_ERROR:
        return fail("out of memory in the deflate decoder");
      default:
        return fail(std::string("deflate data is corrupt (") +
                    (stream_.msg != nullptr ? stream_.msg : "unknown error") + ")");
    }
  }

 private:
  z_stream stream_{};
  bool initialised_ = false;
  bool finished_ = false;
};

#endif

class Deflate64Decoder final : public Decoder {
 public:
  Result<DecodeStep> decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                            bool input_ended) override {
    BRACKWEN_TRY_ASSIGN(step, inflater_.inflate(input, output, input_ended));
    return DecodeStep{step.consumed, step.produced, step.finished};
  }

 private:
  Inflate64 inflater_;
};

class Bzip2Decoder final : public Decoder {
 public:
  Bzip2Decoder() = default;
  Bzip2Decoder(const Bzip2Decoder&) = delete;
  Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;
  ~Bzip2Decoder() override {
    if (initialised_) BZ2_bzDecompressEnd(&stream_);
  }

  Status init() {
    std::memset(&stream_, 0, sizeof stream_);
    if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) {
      return fail("could not start the bzip2 decoder");
    }
    initialised_ = true;
    return {};
  }

  Result<DecodeStep> decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                            bool input_ended) override {
    if (between_streams_) {
      // Parallel compressors write several bzip2 streams back to back; more input after an
      // end of stream starts the next one.
      if (input.empty()) return DecodeStep{0, 0, input_ended};
      BZ2_bzDecompressEnd(&stream_);
      initialised_ = false;
      BRACKWEN_TRY(init());
      between_streams_ = false;
    }
    stream_.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(input.data()));
    stream_.avail_in = clamp_uint(input.size());
    stream_.next_out = reinterpret_cast<char*>(output.data());
    stream_.avail_out = clamp_uint(output.size());
    const unsigned in_before = stream_.avail_in;
    const unsigned out_before = stream_.avail_out;
    const int rc = BZ2_bzDecompress(&stream_);
    DecodeStep step{in_before - stream_.avail_in, out_before - stream_.avail_out, false};
    switch (rc) {
      case BZ_OK:
        return step;
      case BZ_STREAM_END:
        between_streams_ = true;
        step.finished = input_ended && step.consumed == input.size();
        return step;
      case BZ_MEM_ERROR:
        return fail("out of memory in the bzip2 decoder");
      case BZ_DATA_ERROR_MAGIC:
        return fail("bzip2 data is corrupt (bad stream header)");
      default:
        return fail("bzip2 data is corrupt");
    }
  }

 private:
  bz_stream stream_{};
  bool initialised_ = false;
  bool between_streams_ = false;
};

std::string lzma_error_text(lzma_ret rc) {
  switch (rc) {
    case LZMA_MEM_ERROR:
      return "out of memory";
    case LZMA_MEMLIMIT_ERROR:
      return "needs more memory than allowed";
    case LZMA_FORMAT_ERROR:
      return "not in the expected format";
    case LZMA_OPTIONS_ERROR:
      return "unsupported options";
    case LZMA_DATA_ERROR:
      return "data is corrupt";
    case LZMA_BUF_ERROR:
      return "data is truncated";
    default:
      return "decoder error " + std::to_string(static_cast<int>(rc));
  }
}

// Shared by the LZMA and XZ decoders: one liblzma stream and its step.
class LzmaStream {
 public:
  LzmaStream() = default;
  LzmaStream(const LzmaStream&) = delete;
  LzmaStream& operator=(const LzmaStream&) = delete;
  ~LzmaStream() { lzma_end(&stream_); }

  lzma_stream* get() { return &stream_; }

  Result<DecodeStep> step(const char* what, std::span<const std::uint8_t> input,
                          std::span<std::uint8_t> output, lzma_action action) {
    if (finished_) return DecodeStep{0, 0, true};
    stream_.next_in = input.data();
    stream_.avail_in = input.size();
    stream_.next_out = output.data();
    stream_.avail_out = output.size();
    const lzma_ret rc = lzma_code(&stream_, action);
    DecodeStep step{input.size() - stream_.avail_in, output.size() - stream_.avail_out, false};
    if (rc == LZMA_STREAM_END) {
      finished_ = true;
      step.finished = true;
      return step;
    }
    // A buffer error only means no progress was possible with what was given.
    if (rc == LZMA_OK || rc == LZMA_BUF_ERROR) return step;
    return fail(std::string(what) + " " + lzma_error_text(rc));
  }

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool finished_ = false;
};

// Method 14: a small header (format version, properties length, LZMA properties) and then a
// raw LZMA1 stream that may or may not end with an end marker.
class LzmaDecoder final : public Decoder {
 public:
  explicit LzmaDecoder(const DecoderParams& params) : uncompressed_size_(params.uncompressed_size) {}

  Result<DecodeStep> decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                            bool input_ended) override {
    std::size_t header_taken = 0;
    if (!started_) {
      header_taken = std::min(input.size(), kHeaderSize - header_filled_);
      // An empty input may have no storage at all, and memcpy must not see a null pointer.
      if (header_taken != 0) {
        std::memcpy(header_.data() + header_filled_, input.data(), header_taken);
      }
      header_filled_ += header_taken;
      input = input.subspan(header_taken);
      if (header_filled_ < kHeaderSize) {
        if (input_ended) return fail("LZMA data is truncated (incomplete header)");
        return DecodeStep{header_taken, 0, false};
      }
      BRACKWEN_TRY(start());
    }
    BRACKWEN_TRY_ASSIGN(step, stream_.step("LZMA", input, output, LZMA_RUN));
    step.consumed += header_taken;
    return step;
  }

 private:
  static constexpr std::size_t kHeaderSize = 9;

  Status start() {
    const unsigned props_size = header_[2] | (header_[3] << 8);
    if (props_size != 5) {
      return fail("LZMA data has an unsupported properties size (" + std::to_string(props_size) +
                  ")");
    }
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, header_.data() + 4, 5) != LZMA_OK) {
      return fail("LZMA data has invalid properties");
    }
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    // The size is known from the directory. An end marker is accepted at that size whether or
    // not the entry's flag announces it: writers disagree on setting the flag, and the data
    // cannot end anywhere else either way.
    options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    options->ext_size_low = static_cast<std::uint32_t>(uncompressed_size_);
    options->ext_size_high = static_cast<std::uint32_t>(uncompressed_size_ >> 32);
    // No match reaches further back than the entry's own size, so a larger dictionary than
    // that is never used.
    if (options->dict_size > uncompressed_size_) {
      options->dict_size = static_cast<std::uint32_t>(
          std::max<std::uint64_t>(uncompressed_size_, LZMA_DICT_SIZE_MIN));
    }
    // The declared size can lie too, so the dictionary has a ceiling of its own.
    if (options->dict_size > kLzmaMemoryLimit) {
      const std::uint32_t mebibytes = options->dict_size >> 20;
      std::free(filters[0].options);
      return fail("LZMA data needs more memory than allowed (a " + std::to_string(mebibytes) +
                  " MiB dictionary)");
    }
    const lzma_ret rc = lzma_raw_decoder(stream_.get(), filters);
    std::free(filters[0].options);
    if (rc != LZMA_OK) return fail("could not start the LZMA decoder: " + lzma_error_text(rc));
    started_ = true;
    return {};
  }

  std::uint64_t uncompressed_size_;
  std::array<std::uint8_t, kHeaderSize> header_{};
  std::size_t header_filled_ = 0;
  bool started_ = false;
  LzmaStream stream_;
};

class XzDecoder final : public Decoder {
 public:
  Status init() {
    const lzma_ret rc = lzma_stream_decoder(stream_.get(), kLzmaMemoryLimit, LZMA_CONCATENATED);
    if (rc != LZMA_OK) return fail("could not start the XZ decoder: " + lzma_error_text(rc));
    return {};
  }

  Result<DecodeStep> decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                            bool input_ended) override {
    // With concatenated streams the decoder learns of the end only through LZMA_FINISH.
    return stream_.step("XZ", input, output, input_ended ? LZMA_FINISH : LZMA_RUN);
  }

 private:
  LzmaStream stream_;
};

class ZstdDecoder final : public Decoder {
 public:
  ZstdDecoder() = default;
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;
  ~ZstdDecoder() override { ZSTD_freeDCtx(context_); }

  Status init() {
    context_ = ZSTD_createDCtx();
    if (context_ == nullptr) return fail("could not start the Zstandard decoder");
    // The library's default window limit (128 MiB) bounds memory against hostile frame headers.
    return {};
  }

  Result<DecodeStep> decode(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                            bool input_ended) override {
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    ZSTD_outBuffer out{output.data(), output.size(), 0};
    if (!input.empty() || !output.empty()) {
      const std::size_t rc = ZSTD_decompressStream(context_, &out, &in);
      if (ZSTD_isError(rc)) {
        return fail(std::string("Zstandard data is corrupt (") + ZSTD_getErrorName(rc) + ")");
      }
      // Frames may follow one another; the data ends only at a frame boundary with no input left.
      frame_complete_ = rc == 0;
      if (in.pos != 0) seen_input_ = true;
    }
    const bool finished = input_ended && in.pos == in.size && frame_complete_ && seen_input_;
    return DecodeStep{in.pos, out.pos, finished};
  }

 private:
  ZSTD_DCtx* context_ = nullptr;
  bool frame_complete_ = false;
  bool seen_input_ = false;
};

template <class T>
Result<std::unique_ptr<Decoder>> initialised(std::unique_ptr<T> decoder) {
  BRACKWEN_TRY(decoder->init());
  return std::unique_ptr<Decoder>(std::move(decoder));
}

}  // namespace

bool is_supported_method(std::uint16_t method) {
  switch (static_cast<ZipMethod>(method)) {
    case ZipMethod::stored:
    case ZipMethod::deflate:
    case ZipMethod::deflate64:
    case ZipMethod::bzip2:
    case ZipMethod::lzma:
    case ZipMethod::zstd:
    case ZipMethod::xz:
      return true;
  }
  return false;
}

Result<std::unique_ptr<Decoder>> make_decoder(const DecoderParams& params) {
  switch (static_cast<ZipMethod>(params.method)) {
    case ZipMethod::stored:
      return std::unique_ptr<Decoder>(std::make_unique<StoredDecoder>());
    case ZipMethod::deflate:
      return initialised(std::make_unique<DeflateDecoder>());
    case ZipMethod::deflate64:
      return std::unique_ptr<Decoder>(std::make_unique<Deflate64Decoder>());
    case ZipMethod::bzip2:
      return initialised(std::make_unique<Bzip2Decoder>());
    case ZipMethod::lzma:
      return std::unique_ptr<Decoder>(std::make_unique<LzmaDecoder>(params));
    case ZipMethod::zstd:
      return initialised(std::make_unique<ZstdDecoder>());
    case ZipMethod::xz:
      return initialised(std::make_unique<XzDecoder>());
  }
  return fail("unsupported compression method " + std::to_string(params.method));
}

std::string method_name(std::uint16_t method) {
  switch (static_cast<ZipMethod>(method)) {
    case ZipMethod::stored:
      return "stored";
    case ZipMethod::deflate:
      return "deflate";
    case ZipMethod::deflate64:
      return "deflate64";
    case ZipMethod::bzip2:
      return "bzip2";
    case ZipMethod::lzma:
      return "LZMA";
    case ZipMethod::zstd:
      return "Zstandard";
    case ZipMethod::xz:
      return "XZ";
  }
  return "method " + std::to_string(method);
}

}  // namespace brackwen::zip
