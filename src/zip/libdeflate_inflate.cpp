/*
 * Wraps libdeflate's one-shot calls: inflate_whole decompresses a raw deflate stream held entirely
 * in memory, and whole_crc32 carries a checksum on over more bytes.
 */
#include "zip/libdeflate_inflate.h"

#include <memory>

#include <libdeflate.h>

namespace brackwen::zip {

Result<WholeInflate> inflate_whole(std::span<const std::uint8_t> input,
                                   std::span<std::uint8_t> output, std::size_t& produced) {
  const std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)>
      decompressor(libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
  if (!decompressor) return fail("could not start the deflate decoder");
  std::size_t consumed = 0;
  produced = 0;
  // Passing a pointer for the produced count lets a stream shorter than output succeed; with a
  // null one libdeflate reports short output instead.
  switch (libdeflate_deflate_decompress_ex(decompressor.get(), input.data(), input.size(),
                                           output.data(), output.size(), &consumed, &produced)) {
    case LIBDEFLATE_SUCCESS:
      return WholeInflate::Done;
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      return WholeInflate::TooLong;
    default:
      return WholeInflate::Damaged;
  }
}

std::uint32_t whole_crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  return libdeflate_crc32(crc, bytes.data(), bytes.size());
}

}  // namespace brackwen::zip
