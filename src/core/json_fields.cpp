/*
 * Turns members of a parsed JSON object into typed C++ values, or into error texts that describe
 * the value found instead. A typed reader looks the member up through required() or optional(),
 * checks its JSON type and then copies the value out. The object is held by reference only, so the
 * JSON given to of() must outlive the JsonFields and the pointers it hands out.
 */
#include "core/json_fields.h"

#include <limits>

#include "core/json_text.h"

namespace brackwen {

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

// A negative integer is not unsigned but is still an integer, so it skips both branches and ends
// in the range message. With a max of 65535, -1 and 70000 both give "invalid value", while 5.0 and
// "5" give "invalid type".
Result<uint64_t> read_unsigned(const nlohmann::json& value, uint64_t max, std::string_view expected) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<uint64_t>();
    if (number <= max) return number;
  } else if (!value.is_number_integer()) {
    return fail(invalid_type(value, expected));
  }
  return fail("invalid value: " + describe_json_value(value) + ", expected " + std::string(expected));
}

Result<JsonFields> JsonFields::of(const nlohmann::json& value, std::string_view expected) {
  if (!value.is_object()) return fail(invalid_type(value, expected));
  return JsonFields(value);
}

const nlohmann::json* JsonFields::optional(const char* name) const {
  const auto found = object_.find(name);
  if (found == object_.end() || found->is_null()) return nullptr;
  return &*found;
}

// A null member counts as found here, so required_string() reports it as "invalid type: null" and
// not as a missing field.
Result<const nlohmann::json*> JsonFields::required(const char* name) const {
  const auto found = object_.find(name);
  if (found == object_.end()) return fail("missing field `" + std::string(name) + "`");
  return &*found;
}

Result<std::string> JsonFields::required_string(const char* name) const {
  BRACKWEN_TRY_ASSIGN(value, required(name));
  if (!value->is_string()) return fail(invalid_type(*value, "a string"));
  return value->get<std::string>();
}

Result<std::optional<std::string>> JsonFields::optional_string(const char* name) const {
  const nlohmann::json* value = optional(name);
  if (value == nullptr) return std::optional<std::string>();
  if (!value->is_string()) return fail(invalid_type(*value, "a string"));
  return std::optional<std::string>(value->get<std::string>());
}

Result<uint64_t> JsonFields::required_u64(const char* name) const {
  BRACKWEN_TRY_ASSIGN(value, required(name));
  return read_unsigned(*value, std::numeric_limits<uint64_t>::max(), "u64");
}

Result<std::optional<uint64_t>> JsonFields::optional_u64(const char* name) const {
  const nlohmann::json* value = optional(name);
  if (value == nullptr) return std::optional<uint64_t>();
  BRACKWEN_TRY_ASSIGN(number, read_unsigned(*value, std::numeric_limits<uint64_t>::max(), "u64"));
  return std::optional<uint64_t>(number);
}

Result<std::optional<uint16_t>> JsonFields::optional_u16(const char* name) const {
  const nlohmann::json* value = optional(name);
  if (value == nullptr) return std::optional<uint16_t>();
  BRACKWEN_TRY_ASSIGN(number, read_unsigned(*value, std::numeric_limits<uint16_t>::max(), "u16"));
  // The cast loses nothing, because read_unsigned() has already refused numbers above 65535.
  return std::optional<uint16_t>(static_cast<uint16_t>(number));
}

}  // namespace brackwen
