/*
 * Tests the Deflate64 decoder on streams assembled bit by bit. `StreamBuilder` grows the
 * compressed bytes and the output they should give side by side, and `inflate_all` runs the
 * decoder over a stream in chunks of chosen sizes. The same long stream is decoded directly, cut
 * short to provoke truncation errors, and finally read through the ZIP reader as an entry.
 */
#include "zip/inflate64.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include "zip/zip_test_support.h"

namespace brackwen::zip {
namespace {

// Writes a Deflate64 stream by hand with the fixed code, so that the parts no other tool here
// writes (length code 285 with 16 extra bits, distance codes 30 and 31) are exercised, and
// keeps the expected output beside it.
class StreamBuilder {
 public:
  // Packs the value lowest bit first, as deflate does for everything but Huffman codes. `bit_` is
  // the next free position in the last byte; at 0 a new byte is started.
  void bits(std::uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      if (bit_ == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() = static_cast<char>(bytes_.back() | (1 << bit_));
      bit_ = (bit_ + 1) % 8;
    }
  }
  // Huffman codes go most significant bit first.
  void code(std::uint32_t value, unsigned length) {
    for (unsigned i = length; i-- > 0;) bits((value >> i) & 1, 1);
  }
  // Emits the fixed Huffman code of a literal/length symbol. 'a' (97) becomes 0x91 in 8 bits, the
  // end of block (256) seven zero bits, and 285 becomes 0xC5 in 8 bits.
  void symbol(unsigned s) {
    if (s < 144) {
      code(0x30 + s, 8);
    } else if (s < 256) {
      code(0x190 + s - 144, 9);
    } else if (s < 280) {
      code(s - 256, 7);
    } else {
      code(0xC0 + s - 280, 8);
    }
  }
  // The final-block flag, then type 1 in two bits. A last block thus opens its first byte with
  // 0x03.
  void fixed_block(bool last) {
    bits(last ? 1 : 0, 1);
    bits(1, 2);
  }
  void literal(char c) {
    symbol(static_cast<unsigned char>(c));
    out_.push_back(c);
  }
  // Accepts lengths 3 to 65538, the range of 16 extra bits. This writes the compressed side only;
  // `distance` must follow, and `copy` adds the matching output.
  void length_285(std::uint32_t length) {
    symbol(285);
    bits(length - 3, 16);
  }
  // The caller supplies the code's base and extra-bit count; `value - base` must fit in `extra`
  // bits.
  void distance(unsigned code_number, std::uint32_t base, unsigned extra, std::uint32_t value) {
    code(code_number, 5);
    bits(value - base, extra);
  }
  void copy(std::uint32_t length, std::uint32_t dist) {
    // Goes byte by byte because a match may be longer than its distance and then repeats bytes it
    // has just written. `dist` must not exceed the output so far.
    for (std::uint32_t i = 0; i < length; ++i) out_.push_back(out_[out_.size() - dist]);
  }
  void end_of_block() { symbol(256); }
  void stored_block(bool last, const std::string& data) {
    bits(last ? 1 : 0, 1);
    bits(0, 2);
    bit_ = 0;  // to the byte boundary
    const auto length = static_cast<std::uint32_t>(data.size());
    bits(length, 16);
    // The length is followed by its one's complement: 3 gives 0x0003 and 0xFFFC. These 32 bits end
    // on a byte boundary, so the data can be appended whole. The length field limits data to 65535
    // bytes.
    bits(~length & 0xFFFF, 16);
    bytes_ += data;
    out_ += data;
  }

  const std::string& bytes() const { return bytes_; }
  const std::string& expected() const { return out_; }

 private:
  std::string bytes_;
  unsigned bit_ = 0;
  std::string out_;
};

StreamBuilder long_reach_stream() {
  StreamBuilder s;
  s.fixed_block(false);
  const std::string start = testing::sample_data(300, 21);
  for (const char c : start) s.literal(c);
  // The output holds 300 bytes here and 65838 after this match, so the later distances, up to
  // 65536, all have data to reach.
  s.length_285(65538);  // the longest match: 3 + 65535
  s.distance(16, 257, 7, 300);
  s.copy(65538, 300);
  s.length_285(200);
  s.distance(31, 49153, 14, 50153);  // code 31 reaches back past 48 KiB
  s.copy(200, 50153);
  s.length_285(10);
  s.distance(30, 32769, 14, 40000);
  s.copy(10, 40000);
  s.length_285(100);
  // 65536 - 49153 = 16383, which sets all 14 extra bits.
  s.distance(31, 49153, 14, 65536);  // the whole window
  s.copy(100, 65536);
  s.end_of_block();
  s.stored_block(true, "stored tail");
  return s;
}

// Feeds at most `in_chunk` bytes per step and advances by what the decoder consumed, so leftover
// input is offered again. Once the input is used up, it passes an empty slice until the remaining
// output has drained.
Result<std::string> inflate_all(const std::string& stream, std::size_t in_chunk,
                                std::size_t out_chunk) {
  Inflate64 inflater;
  std::string out;
  std::string buffer(out_chunk, '\0');
  std::size_t pos = 0;
  // Bounds the number of steps, so a decoder that stops making progress gives "no end" instead of
  // a hang.
  for (int guard = 0; guard < 10'000'000; ++guard) {
    const std::size_t n = std::min(in_chunk, stream.size() - pos);
    // True once this slice reaches the end of the stream; that is how the decoder can tell
    // truncation from a pause. An empty stream is ended on the first call.
    const bool ended = pos + n == stream.size();
    auto step = inflater.inflate(
        {reinterpret_cast<const std::uint8_t*>(stream.data()) + pos, n},
        {reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()}, ended);
    if (!step) return fail(step.error());
    pos += step->consumed;
    out.append(buffer.data(), step->produced);
    if (step->finished) return out;
  }
  return fail("no end");
}

TEST(Inflate64Test, DecodesLongLengthsAndFarDistances) {
  const StreamBuilder s = long_reach_stream();
  ASSERT_GT(s.expected().size(), 65536u);
  struct Case {
    std::size_t in_chunk;
    std::size_t out_chunk;
  };
  // From everything in one step to single-byte input or output, so the decoder must be able to
  // stop and resume inside codes and matches.
  for (const Case c : {Case{1 << 20, 1 << 20}, Case{1, 7}, Case{5, 65536}, Case{1 << 20, 1}}) {
    SCOPED_TRACE(std::to_string(c.in_chunk) + " in, " + std::to_string(c.out_chunk) + " out");
    const auto out = inflate_all(s.bytes(), c.in_chunk, c.out_chunk);
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(*out == s.expected());
  }
}

TEST(Inflate64Test, ReportsCorruptAndTruncatedStreams) {
  StreamBuilder too_far;
  too_far.fixed_block(true);
  too_far.literal('a');
  too_far.length_285(3);
  // Distance 2 with a single byte of output so far.
  too_far.distance(1, 2, 0, 2);
  too_far.end_of_block();

  StreamBuilder bad_type;
  bad_type.bits(1, 1);
  // Block type 3 is reserved; the zero bits after it keep the stream from merely looking
  // truncated.
  bad_type.bits(3, 2);
  bad_type.bits(0, 16);

  StreamBuilder bad_stored;
  bad_stored.stored_block(true, "abc");
  std::string bad_stored_bytes = bad_stored.bytes();
  // Byte 0 holds the block header and bytes 1 and 2 the length, so byte 3 is the complement's low
  // byte, 0xFC for length 3.
  bad_stored_bytes[3] = 0;  // the length's complement

  const std::string whole = long_reach_stream().bytes();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {too_far.bytes(), "deflate64 data is corrupt (distance too far back)"},
      {bad_type.bytes(), "deflate64 data is corrupt (invalid block type)"},
      {bad_stored_bytes, "deflate64 data is corrupt (stored block length check failed)"},
      {whole.substr(0, whole.size() - 4), "deflate64 data is truncated"},
      {whole.substr(0, 200), "deflate64 data is truncated"},
      {"", "deflate64 data is truncated"},
  };
  for (const auto& [stream, error] : cases) {
    SCOPED_TRACE(error);
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{1} << 20}) {
      const auto out = inflate_all(stream, chunk, 4096);
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), error);
    }
  }
}

TEST(Inflate64Test, ZipEntryWithMethod9) {
  // The stream goes in as a stored entry and the headers are then relabelled as Deflate64.
  const StreamBuilder s = long_reach_stream();
  ZipEntryOptions options;
  options.name = "far.bin";
  options.method = ZipMethod::stored;
  std::string zip = testing::build_zip({{options, s.bytes()}});
  const auto records = testing::locate_entries(zip)[0];
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(s.expected().data()),
            static_cast<uInt>(s.expected().size())));
  const auto size = static_cast<std::uint32_t>(s.expected().size());
  // Both headers change together because the reader refuses a local header that disagrees with the
  // directory. The compressed size needs no patch: for a stored entry it is already the stream's
  // length.
  for (const std::size_t header : {records.central, records.local}) {
    const bool central = header == records.central;
    testing::put16(zip, header + (central ? testing::kCentralMethod : testing::kLocalMethod), 9);
    testing::put32(zip, header + (central ? testing::kCentralCrc : testing::kLocalCrc), crc);
    testing::put32(zip, header + (central ? testing::kCentralSize : testing::kLocalSize), size);
  }
  const ZipArchive archive = testing::read_archive(zip);
  const auto data = testing::read_entry(archive, 0);
  ASSERT_TRUE(data) << data.error();
  EXPECT_TRUE(*data == s.expected());
}

}  // namespace
}  // namespace brackwen::zip
