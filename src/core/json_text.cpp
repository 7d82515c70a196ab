/*
 * Parses JSON text into nlohmann documents and words parse errors and values for messages. Both
 * public parsers go through parse_as(), which feeds the SAX events to DepthLimitedBuilder; that
 * counts the open containers and forwards accepted events to the library's own DOM builder. A
 * syntax error arrives as an exception and excess depth as a false return, and both leave as a
 * failed Result.
 */
#include "core/json_text.h"

namespace brackwen {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// nlohmann prefixes its messages with an exception id that means nothing to a user.
std::string reader_message(const nlohmann::json::exception& error) {
  std::string text = error.what();
  // Cuts up to and including the first "] ", so "[json.exception.parse_error.101] parse error
  // at..." starts at "parse error". Text without that prefix stays whole.
  if (text.rfind("[json.exception.", 0) == 0) {
    const size_t end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

// Builds the document like the reader's own DOM builder but stops at the first container that
// would nest too deep, so neither the reader nor anything that later walks the document
// recursively (serialising, converting, freeing) sees a depth chosen by the sender.
template <class Json>
class DepthLimitedBuilder {
 public:
  using Inner = nlohmann::detail::json_sax_dom_parser<Json>;
  using number_integer_t = typename Json::number_integer_t;
  using number_unsigned_t = typename Json::number_unsigned_t;
  using number_float_t = typename Json::number_float_t;
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  // Leaves the inner builder's allow_exceptions at its default of true, which is what makes
  // parse_error() throw. The builder writes into `root`, which must outlive it.
  explicit DepthLimitedBuilder(Json& root) : inner_(root) {}

  bool null() { return inner_.null(); }
  bool boolean(bool value) { return inner_.boolean(value); }
  bool number_integer(number_integer_t value) { return inner_.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) { return inner_.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& text) {
    return inner_.number_float(value, text);
  }
  bool string(string_t& value) { return inner_.string(value); }
  bool binary(binary_t& value) { return inner_.binary(value); }
  bool key(string_t& value) { return inner_.key(value); }
  // enter() runs first, so a refused container never reaches the inner builder, and the false
  // result makes the parser stop.
  bool start_object(std::size_t size) { return enter() && inner_.start_object(size); }
  bool end_object() { return leave() && inner_.end_object(); }
  bool start_array(std::size_t size) { return enter() && inner_.start_array(size); }
  bool end_array() { return leave() && inner_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
    return inner_.parse_error(position, token, error);
  }

 private:
  bool enter() {
    // With a limit of 64, the 64th open container is accepted and the 65th refused. Siblings do
    // not add up, since leave() counts each closed one off again.
    if (depth_ == kMaxJsonDepth) return false;
    ++depth_;
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }

  Inner inner_;
  std::size_t depth_ = 0;
};

template <class Json>
Result<Json> parse_as(std::string_view text) {
  // nlohmann's reader would silently skip a leading byte-order mark, so it has to be caught before
  // parsing.
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    return fail("parse error at line 1, column 1: syntax error while parsing value - "
                "unexpected byte-order mark");
  }
  try {
    Json document;
    DepthLimitedBuilder<Json> builder(document);
    // Syntax errors throw; the only handler that stops the read quietly is the depth limit.
    if (!Json::sax_parse(text, &builder)) {
      return fail("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    return document;
  } catch (const nlohmann::json::exception& error) {
    // Both document types share this exception base, so failures from ordered_json land here too,
    // as does the out-of-range error for a number such as 1e999.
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
      // dump() throws on invalid UTF-8 by default; the replace handler writes U+FFFD instead, so
      // describing a bad string cannot itself fail that way.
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
