#include "core/json_text.h"

namespace brackwen {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// nlohmann prefixes its messages with an exception id that means nothing to a user.
std::string reader_message(const nlohmann::json::exception& error) {
  std::string text = error.what();
  if (text.rfind("[json.exception.", 0) == 0) {
    const size_t end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

template <class Json>
Result<Json> parse_as(std::string_view text) {
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    return fail("parse error at line 1, column 1: syntax error while parsing value - "
                "unexpected byte-order mark");
  }
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& error) {
    return fail(reader_message(error));
  }
}

}  // namespace

Result<nlohmann::json> parse_json_text(std::string_view text) {
  return parse_as<nlohmann::json>(text);
}

Result<nlohmann::ordered_json> parse_ordered_json_text(std::string_view text) {
  return parse_as<nlohmann::ordered_json>(text);
}

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace brackwen
