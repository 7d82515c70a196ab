#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace brackwen {

// True when the bytes form well-formed UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, with each ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// The code point that starts at `pos` and its byte length; a byte that does not start a
// well-formed sequence decodes as itself, length 1.
uint32_t decode_code_point(std::string_view text, size_t pos, size_t& length);

// True for the characters Unicode classes as white space.
bool is_unicode_whitespace(uint32_t code_point);

// The text without Unicode white space at either end.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace brackwen
