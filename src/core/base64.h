#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brackwen {

// The bytes in standard base64 ("A-Z a-z 0-9 + /"), padded with "=" to a multiple of four.
std::string encode_base64(std::string_view bytes);

// The bytes of a standard, padded base64 text; nullopt for any other character, a length that is
// not a multiple of four, misplaced padding or unused bits that are not zero, so that each byte
// sequence has exactly one accepted spelling.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace brackwen
