/*
 * Escapes URL bytes as %XX and turns such escapes back into bytes. Both append functions ask
 * in_encode_set about one byte at a time, so the EncodeSet passed in is what decides whether a
 * byte is copied or escaped. "%" is in none of the sets, so text that already holds escapes passes
 * through without being escaped twice.
 */
#include "url/percent_encoding.h"

#include <optional>

namespace brackwen::url {
namespace {

std::optional<unsigned> hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

bool in_string(unsigned char byte, std::string_view members) {
  return members.find(static_cast<char>(byte)) != std::string_view::npos;
}

}  // namespace

bool in_encode_set(unsigned char byte, EncodeSet set) {
  // This test comes first because it holds for each set; the lists below name only printable
  // ASCII.
  if (byte < 0x20 || byte > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return in_string(byte, " \"<>`");
    case EncodeSet::Query:
      return in_string(byte, " \"#<>");
    case EncodeSet::SpecialQuery:
      return in_string(byte, " \"#<>'");
    case EncodeSet::Path:
      return in_string(byte, " \"#<>?`{}");
    case EncodeSet::Userinfo:
      return in_string(byte, " \"#<>?`{}/:;=@[\\]^|");
  }
  return true;
}

void append_percent_encoded(std::string& out, unsigned char byte, EncodeSet set) {
  if (!in_encode_set(byte, set)) {
    out.push_back(static_cast<char>(byte));
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  // High half first: byte 0x2F gives "2F".
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0x0F]);
}

void append_percent_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
  for (char c : bytes) append_percent_encoded(out, static_cast<unsigned char>(c), set);
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    // Both digits must lie inside the input: "%41" at the end passes (2 < 3), "%4" is copied as
    // text. Decoded output is not scanned again, so "%2541" becomes "%41".
    if (input[i] == '%' && i + 2 < input.size()) {
      const auto high = hex_value(input[i + 1]);
      const auto low = hex_value(input[i + 2]);
      if (high && low) {
        out.push_back(static_cast<char>((*high << 4) | *low));
        i += 2;
        continue;
      }
    }
    out.push_back(input[i]);
  }
  return out;
}

}  // namespace brackwen::url
