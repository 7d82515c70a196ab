/*
 * Orders version texts by their runs of digits alone: version_numbers extracts the runs, and
 * is_newer_version compares the two lists from the left until a position differs.
 */
#include "store/version_order.h"

#include <algorithm>
#include <charconv>

namespace brackwen::store {

std::vector<uint64_t> version_numbers(std::string_view text) {
  std::vector<uint64_t> numbers;
  size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] < '0' || text[pos] > '9') {
      ++pos;
      continue;
    }
    size_t end = pos;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    uint64_t value = 0;
    const auto [ptr, error] = std::from_chars(text.data() + pos, text.data() + end, value);
    if (error == std::errc() && ptr == text.data() + end) numbers.push_back(value);
    pos = end;
  }
  return numbers;
}

bool is_newer_version(std::string_view a, std::string_view b) {
  const auto left = version_numbers(a);
  const auto right = version_numbers(b);
  const size_t length = std::max(left.size(), right.size());
  for (size_t i = 0; i < length; ++i) {
    // Padding with zeros makes "1.2" and "1.2.0" equal, so neither is newer. Values are compared
    // as numbers, so "1.10" is newer than "1.9".
    const uint64_t x = i < left.size() ? left[i] : 0;
    const uint64_t y = i < right.size() ? right[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

}  // namespace brackwen::store
