/*
 * Compares `crc32_update` with zlib's `crc32_z` on the same bytes, over short runs at shifted
 * starts, one long run and one run fed in pieces.
 */
#include "zip/crc32.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include "zip/zip_test_support.h"

namespace brackwen::zip {
namespace {

std::uint32_t zlib_crc(std::uint32_t crc, const std::string& data, std::size_t offset,
                       std::size_t length) {
  return static_cast<std::uint32_t>(
      crc32_z(crc, reinterpret_cast<const Bytef*>(data.data() + offset), length));
}

TEST(Crc32Test, AgreesWithZlibForEveryLengthAndAlignment) {
  const std::string data = testing::sample_data(70'000, 17);
  // The standard CRC-32 check value, a reference that does not depend on zlib.
  EXPECT_EQ(crc32_update(0, "123456789", 9), 0xCBF43926u);
  for (std::size_t offset = 0; offset < 16; ++offset) {
    for (std::size_t length = 0; length < 300; ++length) {
      ASSERT_EQ(crc32_update(0, data.data() + offset, length), zlib_crc(0, data, offset, length))
          << "offset " << offset << ", length " << length;
    }
  }
  // Long runs, and a CRC continued across pieces of awkward sizes.
  EXPECT_EQ(crc32_update(0, data.data(), data.size()), zlib_crc(0, data, 0, data.size()));
  std::uint32_t crc = 0;
  std::size_t pos = 0;
  // The pieces add up to 35290 bytes, within the 70000 available. Passing the previous result back
  // in must equal one pass over them all.
  for (const std::size_t piece : {1, 63, 64, 65, 1000, 4097, 30'000}) {
    crc = crc32_update(crc, data.data() + pos, piece);
    pos += piece;
  }
  EXPECT_EQ(crc, zlib_crc(0, data, 0, pos));
}

}  // namespace
}  // namespace brackwen::zip
