/*
 * Checks format_bytes against fixed pairs covering steps of 1000, whole bytes below 1 kB, and
 * rounding.
 */
#include "core/byte_units.h"

#include <gtest/gtest.h>

namespace brackwen {
namespace {

// Rounding comes before the choice of form: 9.96 MB would become 10.0, so it prints "10 MB", and
// 999.6 kB would become 1000 kB, so it prints "1.0 MB".
TEST(FormatBytes, DecimalUnitsWithOneDecimalBelowTen) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 kB"},
      {850000, "850 kB"},
      {3200000, "3.2 MB"},
      {9960000, "10 MB"},
      {412000000, "412 MB"},
      {999600, "1.0 MB"},
      {1600000000, "1.6 GB"},
      {165509757, "166 MB"},
      {64000000, "64 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(format_bytes(c.bytes), c.text);
  }
}

}  // namespace
}  // namespace brackwen
