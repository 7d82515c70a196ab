#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace brackwen {

// Reads typed members of one JSON object. Failures describe the fault the way the page shows it
// after its fixed phrase: "missing field `name`", "invalid type: integer `5`, expected a string".
// A member whose value is null counts as absent for the optional readers.
class JsonFields {
 public:
  // Fails unless `value` is an object; `expected` names the record ("struct LauncherServer").
  static Result<JsonFields> of(const nlohmann::json& value, std::string_view expected);

  Result<std::string> required_string(const char* name) const;
  Result<std::optional<std::string>> optional_string(const char* name) const;
  Result<uint64_t> required_u64(const char* name) const;
  Result<std::optional<uint64_t>> optional_u64(const char* name) const;
  Result<std::optional<uint16_t>> optional_u16(const char* name) const;
  // The member's value when present and not null; a required one fails when missing.
  Result<const nlohmann::json*> required(const char* name) const;
  const nlohmann::json* optional(const char* name) const;

 private:
  explicit JsonFields(const nlohmann::json& object) : object_(object) {}
  const nlohmann::json& object_;
};

// "invalid type: <what value is>, expected <expected>".
std::string invalid_type(const nlohmann::json& value, std::string_view expected);

// Reads a JSON value as an unsigned integer no larger than `max`; names `expected` ("u64") on failure.
Result<uint64_t> read_unsigned(const nlohmann::json& value, uint64_t max, std::string_view expected);

}  // namespace brackwen
