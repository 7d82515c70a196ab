#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/result.h"

namespace brackwen::zip {

// What one whole-buffer inflate found.
enum class WholeInflate { Done, Damaged, TooLong };

// Inflates a complete raw deflate stream into `output` in one call, which for large entries runs
// markedly faster than streaming inflate. `produced` is set to the bytes written. Fails only
// when the decompressor cannot be set up.
Result<WholeInflate> inflate_whole(std::span<const std::uint8_t> input,
                                   std::span<std::uint8_t> output, std::size_t& produced);

// The CRC-32 of `bytes`, continuing from `crc` (0 to start).
std::uint32_t whole_crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes);

}  // namespace brackwen::zip
