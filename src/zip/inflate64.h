#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace brackwen::zip {

// A streaming decoder for Deflate64 ("enhanced deflate"): deflate with a 64 KiB window,
// length code 285 meaning 3 plus 16 extra bits, and distance codes 30 and 31 with 14 extra
// bits each. No system library decodes it, so it lives here.
class Inflate64 {
 public:
  struct Step {
    std::size_t consumed = 0;
    std::size_t produced = 0;
    bool finished = false;
  };

  Inflate64();

  // Takes input (possibly buffering part of it) and writes output; `input_ended` says that
  // nothing follows. Fails when the data is corrupt or ends before its last block ends.
  Result<Step> inflate(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                       bool input_ended);

  struct Huffman {
    std::uint16_t count[16] = {};
    std::uint16_t symbol[288] = {};
    // Codes up to kFastBits long resolve in one look-up: symbol << 4 | length, 0 when longer.
    std::uint16_t fast[1u << 10] = {};
  };

 private:
  enum class State { block_header, stored, huffman, done };
  enum class Outcome { progress, need_input, output_full, error };

  struct BitState {
    std::size_t in_pos;
    std::uint64_t bits;
    unsigned bit_count;
  };

  Outcome run(std::span<std::uint8_t> output, std::size_t& produced);
  Outcome read_block_header();
  Outcome read_dynamic_tables();
  Outcome copy_stored(std::span<std::uint8_t> output, std::size_t& produced);
  Outcome decode_symbols(std::span<std::uint8_t> output, std::size_t& produced);
  void copy_match(std::span<std::uint8_t> output, std::size_t& produced);

  void need(unsigned n);
  std::uint32_t peek(unsigned n) const { return static_cast<std::uint32_t>(bits_ & ((1ull << n) - 1)); }
  void drop(unsigned n);
  std::uint32_t take(unsigned n) {
    need(n);
    const std::uint32_t value = peek(n);
    drop(n);
    return value;
  }
  int decode(const Huffman& table);
  BitState checkpoint();
  void rollback(const BitState& state);
  Outcome bad(const char* message);

  std::vector<std::uint8_t> in_;
  std::size_t in_pos_ = 0;
  std::size_t in_end_ = 0;
  std::uint64_t bits_ = 0;
  unsigned bit_count_ = 0;
  unsigned padding_bytes_ = 0;  // zero bytes fed in past the end of the buffered input
  bool overrun_ = false;

  std::vector<std::uint8_t> window_;
  std::uint32_t window_pos_ = 0;
  std::uint64_t total_out_ = 0;

  State state_ = State::block_header;
  bool last_block_ = false;
  std::uint32_t stored_left_ = 0;
  std::uint32_t match_left_ = 0;
  std::uint32_t match_distance_ = 0;
  Huffman lit_;
  Huffman dist_;
  std::string error_;
};

}  // namespace brackwen::zip
