#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace brackwen::store {

// The decimal numbers in a version text, in order; anything but ASCII digits separates them,
// and a number too large for 64 bits is dropped.
std::vector<uint64_t> version_numbers(std::string_view text);

// True when `a` is a later version than `b`, comparing numbers position by position (missing = 0).
bool is_newer_version(std::string_view a, std::string_view b);

}  // namespace brackwen::store
