/*
 * Decodes Deflate64 data in steps, with input and output cut at arbitrary points. inflate copies
 * the caller's bytes into in_, then run moves between block headers, stored blocks and
 * Huffman-coded blocks until the stream ends, the output is full or the input runs out. Bits pass
 * from in_ through the buffer bits_, which need pads with zeros when in_ is empty; consuming such
 * padding sets overrun_. checkpoint and rollback let a header or symbol that was cut short be read
 * again later. Output also goes into the 64 KiB ring window_, from which matches are copied, even
 * across calls.
 */
#include "zip/inflate64.h"

#include <algorithm>
#include <cstring>

namespace brackwen::zip {
namespace {

// Codes of up to this many bits are resolved by one lookup in the fast table; longer ones take the
// slow walk in decode.
constexpr unsigned kFastBits = 10;
// Must stay a power of two, because positions wrap by masking with kWindowSize - 1. It equals the
// longest distance, 49153 + 16383 = 65536.
constexpr std::size_t kWindowSize = 1u << 16;
// Far more than the largest block header (dynamic tables take under a kilobyte), so a
// header that waits for input always has room to arrive whole.
constexpr std::size_t kInputCapacity = 1u << 16;
constexpr unsigned kMaxLiteralLength = 286;
constexpr unsigned kMaxDistanceCodes = 32;

// Indexed by symbol - 257. Symbol 265 has base 11 and one extra bit, so it means 11 or 12. The
// last entry is where Deflate64 differs from Deflate: base 3 with 16 extra bits, for lengths from
// 3 to 65538.
constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,
                                           15, 17, 19, 23, 27, 31, 35, 43, 51,  59,
                                           67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Codes 30 and 31, which plain Deflate does not use, extend the reach from 32 KiB to 64 KiB.
constexpr std::uint32_t kDistanceBase[32] = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,    33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025,  1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::uint8_t kDistanceExtra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                             7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// Code length codes arrive in this order, so that the rarely used ones come last and can be left
// out; those not sent keep length 0.
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                               11, 4,  12, 3, 13, 2, 14, 1, 15};

// Huffman codes are sent from their top bit, while the bit buffer hands out the earliest bit
// lowest. The 3-bit code 110 therefore shows up as 011.
std::uint32_t reverse_bits(std::uint32_t code, unsigned length) {
  std::uint32_t out = 0;
  for (unsigned i = 0; i < length; ++i) {
    out = (out << 1) | (code & 1);
    code >>= 1;
  }
  return out;
}

// Builds a canonical decoding table. Incomplete codes are allowed (a missing code is reported
// when met); over-subscribed ones are not.
bool build_huffman(Inflate64::Huffman& table, const std::uint8_t* lengths, unsigned n) {
  table = Inflate64::Huffman{};
  for (unsigned i = 0; i < n; ++i) table.count[lengths[i]]++;
  table.count[0] = 0;
  // left counts the codes still free at each length: it doubles with every added bit and falls by
  // the codes used. Going below zero means more codes than the bits can tell apart.
  int left = 1;
  for (unsigned len = 1; len < 16; ++len) {
    left <<= 1;
    left -= table.count[len];
    if (left < 0) return false;
  }
  // offsets[len] is where the symbols of that length begin in table.symbol. Lengths {2, 1, 3, 3}
  // for symbols 0 to 3 give the order 1, 0, 2, 3 and the codes 0, 10, 110, 111.
  std::uint16_t offsets[16] = {};
  for (unsigned len = 1; len < 15; ++len) offsets[len + 1] = offsets[len] + table.count[len];
  for (unsigned i = 0; i < n; ++i) {
    if (lengths[i] != 0) table.symbol[offsets[lengths[i]]++] = static_cast<std::uint16_t>(i);
  }
  // Canonical codes in order of length, then symbol; the fast table is indexed by the bits in
  // the order they arrive, so each code is stored bit-reversed, repeated over the unused bits.
  std::uint32_t code = 0;
  unsigned index = 0;
  for (unsigned len = 1; len <= kFastBits; ++len) {
    for (unsigned k = 0; k < table.count[len]; ++k, ++index, ++code) {
      const std::uint32_t reversed = reverse_bits(code, len);
      // The symbol sits above a 4-bit length. The length is at least 1, so an entry of 0 can stand
      // for "no short code here", even for symbol 0.
      const auto entry = static_cast<std::uint16_t>((table.symbol[index] << 4) | len);
      // With a 2-bit code 10, reversed to 01, this fills slots 1, 5, 9 and so on, so the lookup
      // works whatever bits follow the code.
      for (std::uint32_t fill = reversed; fill < (1u << kFastBits); fill += 1u << len) {
        table.fast[fill] = entry;
      }
    }
    code <<= 1;
  }
  return true;
}

// Built once on first use. Symbols 286 and 287 are needed to make the code complete, though
// decode_symbols rejects them as data.
const Inflate64::Huffman& fixed_literals() {
  static const Inflate64::Huffman table = [] {
    std::uint8_t lengths[288];
    std::memset(lengths, 8, 144);
    std::memset(lengths + 144, 9, 112);
    std::memset(lengths + 256, 7, 24);
    std::memset(lengths + 280, 8, 8);
    Inflate64::Huffman built;
    build_huffman(built, lengths, 288);
    return built;
  }();
  return table;
}

const Inflate64::Huffman& fixed_distances() {
  static const Inflate64::Huffman table = [] {
    std::uint8_t lengths[32];
    std::memset(lengths, 5, 32);
    Inflate64::Huffman built;
    build_huffman(built, lengths, 32);
    return built;
  }();
  return table;
}

}  // namespace

Inflate64::Inflate64() : in_(kInputCapacity), window_(kWindowSize) {}

// Makes at least n bits available without ever failing. Padding is harmless until consumed, which
// lets decode ask for 15 bits even when a shorter code ends the stream.
void Inflate64::need(unsigned n) {
  while (bit_count_ < n) {
    std::uint64_t byte = 0;
    if (in_pos_ < in_end_) {
      byte = in_[in_pos_++];
    } else {
      // Past the buffered input: feed zeros and remember, so the step can be undone.
      ++padding_bytes_;
    }
    bits_ |= byte << bit_count_;
    bit_count_ += 8;
  }
}

void Inflate64::drop(unsigned n) {
  bits_ >>= n;
  bit_count_ -= n;
  // Padding sits above the real bits, so having fewer bits left than were padded means that some
  // padding was consumed.
  if (bit_count_ < padding_bytes_ * 8) overrun_ = true;
}

// Pairs with rollback, and is also called just to remove padding. With 5 real bits, need(15) adds
// two zero bytes for 21 bits; after a 3-bit code 18 remain, and this cuts them to the 2 real ones.
// Otherwise the next input byte would land behind the false zeros.
Inflate64::BitState Inflate64::checkpoint() {
  // Forget padding that was not consumed, so the saved state holds real bits only.
  if (padding_bytes_ != 0 && !overrun_) {
    bit_count_ -= padding_bytes_ * 8;
    // Shifting a 64-bit value by 64 is undefined, so an empty buffer is handled separately.
    bits_ &= bit_count_ == 0 ? 0 : (~0ull >> (64 - bit_count_));
    padding_bytes_ = 0;
  }
  return BitState{in_pos_, bits_, bit_count_};
}

// in_pos_ can simply be set back because the bytes in in_ are moved only at the start of inflate,
// never while run is working.
void Inflate64::rollback(const BitState& state) {
  in_pos_ = state.in_pos;
  bits_ = state.bits;
  bit_count_ = state.bit_count;
  padding_bytes_ = 0;
  overrun_ = false;
}

Inflate64::Outcome Inflate64::bad(const char* message) {
  // A fault seen after reading past the buffered input may be an artefact of the padding.
  if (overrun_) return Outcome::need_input;
  error_ = std::string("deflate64 data is corrupt (") + message + ")";
  return Outcome::error;
}

// Returns the symbol, or -1 if the bits match no code. Only the code's own length is dropped, so
// the surplus bits fetched by need stay for the next read.
int Inflate64::decode(const Huffman& table) {
  need(15);
  const std::uint16_t entry = table.fast[peek(kFastBits)];
  if (entry != 0) {
    drop(entry & 15);
    return entry >> 4;
  }
  // Longer codes: walk the canonical code one bit at a time.
  const std::uint32_t bits = peek(15);
  // At each length, first is the lowest code of that length and index the number of symbols with
  // shorter codes. With counts 1, 1, 2 the code 110 fails at lengths 1 and 2, then meets first = 6
  // and index = 2, giving symbol[2].
  int code = 0;
  int first = 0;
  int index = 0;
  for (unsigned len = 1; len < 16; ++len) {
    code |= static_cast<int>((bits >> (len - 1)) & 1);
    const int count = table.count[len];
    if (code - count < first) {
      drop(len);
      return table.symbol[index + (code - first)];
    }
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  // Dropping all 15 bits makes overrun_ show whether padding took part in the failed match.
  drop(15);
  return -1;
}

Result<Inflate64::Step> Inflate64::inflate(std::span<const std::uint8_t> input,
                                          std::span<std::uint8_t> output, bool input_ended) {
  // Errors are sticky: once error_ is set, every later call fails with the same text.
  if (!error_.empty()) return fail(error_);
  Step step;
  if (state_ == State::done) {
    step.finished = true;
    return step;
  }
  // Keep the unread input at the front and top it up from the caller's.
  if (in_pos_ != 0) {
    std::memmove(in_.data(), in_.data() + in_pos_, in_end_ - in_pos_);
    in_end_ -= in_pos_;
    in_pos_ = 0;
  }
  step.consumed = std::min(input.size(), in_.size() - in_end_);
  if (step.consumed != 0) std::memcpy(in_.data() + in_end_, input.data(), step.consumed);
  in_end_ += step.consumed;
  // If in_ could not hold all of the caller's bytes, the rest is still to come, so running dry is
  // not yet truncation.
  const bool all_input_here = input_ended && step.consumed == input.size();

  const Outcome outcome = run(output, step.produced);
  switch (outcome) {
    case Outcome::error:
      return fail(error_);
    case Outcome::need_input:
      if (all_input_here) {
        error_ = "deflate64 data is truncated";
        return fail(error_);
      }
      break;
    case Outcome::progress:
    case Outcome::output_full:
      break;
  }
  step.finished = state_ == State::done;
  return step;
}

Inflate64::Outcome Inflate64::run(std::span<std::uint8_t> output, std::size_t& produced) {
  for (;;) {
    // The rest of a match that did not fit into an earlier output buffer must be written before
    // any new symbol is decoded.
    if (match_left_ != 0) {
      copy_match(output, produced);
      if (match_left_ != 0) return Outcome::output_full;
    }
    Outcome outcome = Outcome::progress;
    switch (state_) {
      case State::done:
        return Outcome::progress;
      case State::block_header:
        outcome = read_block_header();
        break;
      case State::stored:
        outcome = copy_stored(output, produced);
        break;
      case State::huffman:
        outcome = decode_symbols(output, produced);
        break;
    }
    if (outcome != Outcome::progress) return outcome;
  }
}

// Reads a header as one unit: if the input ends inside it, everything goes back to its first bit
// and state_ stays block_header, so the next call starts it afresh.
Inflate64::Outcome Inflate64::read_block_header() {
  const BitState start = checkpoint();
  last_block_ = take(1) != 0;
  const std::uint32_t type = take(2);
  if (overrun_) {
    rollback(start);
    return Outcome::need_input;
  }
  if (type == 0) {
    // Stored: skip to a byte boundary, then the length and its complement.
    drop((bit_count_ - padding_bytes_ * 8) % 8);
    const std::uint32_t length = take(16);
    const std::uint32_t complement = take(16);
    if (overrun_) {
      rollback(start);
      return Outcome::need_input;
    }
    if ((length ^ 0xFFFF) != complement) return bad("stored block length check failed");
    // The copy below reads whole bytes straight from the buffer, so no padding may stay behind.
    checkpoint();
    stored_left_ = length;
    state_ = State::stored;
    return Outcome::progress;
  }
  if (type == 1) {
    // Fixed tables are copied into the same members that dynamic ones are built in, so
    // decode_symbols need not know the block type.
    lit_ = fixed_literals();
    dist_ = fixed_distances();
    state_ = State::huffman;
    return Outcome::progress;
  }
  if (type == 2) {
    const Outcome outcome = read_dynamic_tables();
    if (outcome == Outcome::need_input) {
      rollback(start);
      return outcome;
    }
    if (outcome != Outcome::progress) return outcome;
    state_ = State::huffman;
    return Outcome::progress;
  }
  return bad("invalid block type");
}

Inflate64::Outcome Inflate64::read_dynamic_tables() {
  const unsigned literal_count = take(5) + 257;
  const unsigned distance_count = take(5) + 1;
  const unsigned code_length_count = take(4) + 4;
  if (literal_count > kMaxLiteralLength) return bad("too many literal/length codes");
  if (distance_count > kMaxDistanceCodes) return bad("too many distance codes");

  // Serves twice: first for the 19 code length codes, then, after being cleared, for the literal
  // and distance lengths.
  std::uint8_t lengths[kMaxLiteralLength + kMaxDistanceCodes] = {};
  for (unsigned i = 0; i < code_length_count; ++i) {
    lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(take(3));
  }
  Huffman code_lengths;
  if (!build_huffman(code_lengths, lengths, 19)) return bad("invalid code length code");

  std::memset(lengths, 0, sizeof lengths);
  // Both sets of lengths form one sequence, so a repeat may run from the literal lengths into the
  // distance lengths.
  const unsigned total = literal_count + distance_count;
  unsigned index = 0;
  while (index < total) {
    const int symbol = decode(code_lengths);
    if (symbol < 0) return bad("invalid code length code");
    if (symbol < 16) {
      lengths[index++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    std::uint8_t value = 0;
    unsigned repeat = 0;
    // 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros, and 18 writes 11 to
    // 138 zeros.
    if (symbol == 16) {
      if (index == 0) return bad("length repeat with no previous length");
      value = lengths[index - 1];
      repeat = 3 + take(2);
    } else if (symbol == 17) {
      repeat = 3 + take(3);
    } else {
      repeat = 11 + take(7);
    }
    // Checked before the memset, which could otherwise write past the end of lengths.
    if (index + repeat > total) return bad("code lengths overflow the table");
    std::memset(lengths + index, value, repeat);
    index += repeat;
    // Padding past the input can only produce garbage from here on.
    if (overrun_) return Outcome::need_input;
  }
  // Plain lengths skip the check inside the loop, so padding used by the last of them is caught
  // here.
  if (overrun_) return Outcome::need_input;
  if (lengths[256] == 0) return bad("no end-of-block code");
  if (!build_huffman(lit_, lengths, literal_count)) return bad("invalid literal/length code");
  if (!build_huffman(dist_, lengths + literal_count, distance_count)) {
    return bad("invalid distance code");
  }
  return Outcome::progress;
}

Inflate64::Outcome Inflate64::copy_stored(std::span<std::uint8_t> output, std::size_t& produced) {
  while (stored_left_ != 0) {
    if (produced == output.size()) return Outcome::output_full;
    std::uint8_t byte = 0;
    if (bit_count_ >= 8) {
      // Whole bytes still in the bit buffer come first.
      byte = static_cast<std::uint8_t>(take(8));
      output[produced++] = byte;
      window_[window_pos_] = byte;
      window_pos_ = (window_pos_ + 1) & (kWindowSize - 1);
      ++total_out_;
      --stored_left_;
      continue;
    }
    if (in_pos_ == in_end_) return Outcome::need_input;
    // The last limit keeps the copy from crossing the ring's end: at window position 65000 at most
    // 536 bytes go at once, and the loop continues from position 0.
    std::size_t n = std::min<std::size_t>({stored_left_, in_end_ - in_pos_, output.size() - produced,
                                           kWindowSize - window_pos_});
    std::memcpy(output.data() + produced, in_.data() + in_pos_, n);
    std::memcpy(window_.data() + window_pos_, in_.data() + in_pos_, n);
    in_pos_ += n;
    produced += n;
    window_pos_ = static_cast<std::uint32_t>((window_pos_ + n) & (kWindowSize - 1));
    total_out_ += n;
    stored_left_ -= static_cast<std::uint32_t>(n);
  }
  state_ = last_block_ ? State::done : State::block_header;
  return Outcome::progress;
}

// Copies as much of the pending match as fits and leaves the rest in match_left_. It reads from
// the window because the output buffer holds only this call's bytes.
void Inflate64::copy_match(std::span<std::uint8_t> output, std::size_t& produced) {
  const std::size_t n = std::min<std::size_t>(match_left_, output.size() - produced);
  std::uint8_t* out = output.data() + produced;
  std::uint8_t* window = window_.data();
  std::uint32_t pos = window_pos_;
  const std::uint32_t distance = match_distance_;
  // Goes byte by byte because source and target may overlap: distance 1 with length 5 repeats the
  // last byte five times. The mask wraps positions, so position 2 with distance 5 reads 65533.
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t byte = window[(pos - distance) & (kWindowSize - 1)];
    window[pos] = byte;
    out[i] = byte;
    pos = (pos + 1) & (kWindowSize - 1);
  }
  window_pos_ = pos;
  produced += n;
  total_out_ += n;
  match_left_ -= static_cast<std::uint32_t>(n);
}

Inflate64::Outcome Inflate64::decode_symbols(std::span<std::uint8_t> output, std::size_t& produced) {
  for (;;) {
    if (produced == output.size()) return Outcome::output_full;
    // Taken before each symbol, so a length and its distance count as one unit.
    const BitState start = checkpoint();
    const int symbol = decode(lit_);
    if (symbol < 256) {
      if (symbol < 0) return bad("invalid literal/length code");
      if (overrun_) {
        rollback(start);
        return Outcome::need_input;
      }
      const auto byte = static_cast<std::uint8_t>(symbol);
      output[produced++] = byte;
      window_[window_pos_] = byte;
      window_pos_ = (window_pos_ + 1) & (kWindowSize - 1);
      ++total_out_;
      continue;
    }
    if (symbol == 256) {
      if (overrun_) {
        rollback(start);
        return Outcome::need_input;
      }
      state_ = last_block_ ? State::done : State::block_header;
      return Outcome::progress;
    }
    if (symbol > 285) return bad("invalid literal/length code");
    const unsigned length_code = static_cast<unsigned>(symbol) - 257;
    const std::uint32_t length = kLengthBase[length_code] + take(kLengthExtra[length_code]);
    const int distance_code = decode(dist_);
    if (distance_code < 0) return bad("invalid distance code");
    const std::uint32_t distance =
        kDistanceBase[distance_code] + take(kDistanceExtra[distance_code]);
    // Tested before any match state is set, so a pair completed with padding writes nothing and is
    // decoded again from its first bit.
    if (overrun_) {
      rollback(start);
      return Outcome::need_input;
    }
    // Keeps a match from reaching window bytes that no output has filled yet.
    if (distance > total_out_) return bad("distance too far back");
    match_left_ = length;
    match_distance_ = distance;
    copy_match(output, produced);
    if (match_left_ != 0) return Outcome::output_full;
  }
}

}  // namespace brackwen::zip
