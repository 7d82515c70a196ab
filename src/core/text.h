#pragma once

#include <string>
#include <string_view>

namespace brackwen {

// True when the bytes form well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, with each ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace brackwen
