/*
 * Formats a byte count by dividing by 1000 until it fits a unit, then choosing the decimals from
 * the rounded value.
 */
#include "core/byte_units.h"

#include <cmath>
#include <cstdio>

namespace brackwen {

std::string format_bytes(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (unit + 1 < std::size(kUnits) && value >= 1000) {
    value /= 1000;
    ++unit;
  }
  // Rounding may carry into the next unit ("999.96 kB" becomes "1.0 MB", not "1000 kB").
  if (unit + 1 < std::size(kUnits) && std::round(value) >= 1000) {
    value /= 1000;
    ++unit;
  }
  char text[32];
  // Testing the rounded value makes 9.96 MB print as "10 MB", not "10.0 MB"; plain bytes never get
  // a decimal.
  if (unit > 0 && std::round(value * 10) / 10 < 10) {
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.0f %s", value, kUnits[unit]);
  }
  return text;
}

}  // namespace brackwen
