#pragma once

#include <cstddef>
#include <cstdint>

namespace brackwen::zip {

// Continues the ZIP CRC-32 of earlier bytes (`crc`, 0 to start) over `length` more bytes;
// the same result as zlib's crc32. Uses carry-less multiplication where the processor has it,
// since at inflate speeds the table-driven CRC costs nearly a tenth of the decoding time.
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t length);

}  // namespace brackwen::zip
