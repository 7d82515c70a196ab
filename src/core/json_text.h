#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace brackwen {

// The deepest nesting of arrays and objects any JSON text we read may have.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Parses one JSON text. The failure is the reader's description with line and column; a
// byte-order mark is refused like any other stray character, since our files never carry one;
// a text nested deeper than kMaxJsonDepth fails with "nesting deeper than 64 levels".
Result<nlohmann::json> parse_json_text(std::string_view text);

// The same for documents whose member order matters to the reader.
Result<nlohmann::ordered_json> parse_ordered_json_text(std::string_view text);

// A short description of a JSON value for error texts: `integer `5``, `string "x"`, `map`...
std::string describe_json_value(const nlohmann::json& value);

}  // namespace brackwen
