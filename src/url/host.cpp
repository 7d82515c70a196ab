/*
 * Turns the host text of a URL into one normal form, or nullopt when it is not acceptable.
 * parse_host picks the route: a leading bracket means IPv6, an opaque host is only checked and
 * percent-encoded, and the rest is percent-decoded, converted to ASCII label by label and only
 * then tested for IPv4. That order matters, because escapes and international full stops can hide
 * an address until they are decoded and mapped. Addresses are parsed to numbers and written back
 * from them, so different spellings of one address end as the same text.
 */
#include "url/host.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <idn2.h>

#include "core/text.h"
#include "url/percent_encoding.h"

namespace brackwen::url {
namespace {

// Lies outside 0 to 255, so it can never equal an input byte, not even NUL, and the digit tests
// fail on it without a separate end check.
constexpr int kEof = -1;

using Ipv6Address = std::array<std::uint16_t, 8>;

bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }

int hex_digit_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  // '%' is refused only for domains, which are checked after decoding, when it can no longer start
  // an escape. Opaque hosts are not decoded and may carry escapes.
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  // The result holds at least one part, even for empty text; parse_ipv4 relies on this when it
  // calls back().
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// --- IPv6 -------------------------------------------------------------------------------

std::optional<Ipv6Address> parse_ipv6(std::string_view input) {
  Ipv6Address address{};
  size_t piece_index = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  const auto at = [&](size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof;
  };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" itself takes one piece, which stays zero, and compress is the index just after it.
    // The pieces that follow are stored there for now and moved to the end once their number is
    // known.
    ++piece_index;
    compress = piece_index;
  }
  while (at(p) != kEof) {
    // Text remains although all eight pieces are filled. This also keeps the index within the
    // array.
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would leave open how many zeros each one stands for.
      if (compress) return std::nullopt;
      ++p;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && hex_digit_value(at(p)) >= 0) {
      value = value * 0x10 + static_cast<unsigned>(hex_digit_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      // The loop above read the digits as hexadecimal, so step back and read them again as
      // decimal.
      p -= length;
      // Four bytes need two pieces, so the address can start at piece 6 at the latest.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const unsigned number = static_cast<unsigned>(at(p) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;  // no leading zeros
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          // Testing after each digit rejects the number before it can grow far enough to overflow.
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100u + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end promises a piece that never comes, so "1:2:" fails. "1::"
      // passes, because its second colon is still there and is read at the top of the loop.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }

  if (compress) {
    // Moves the pieces after "::" to the end, last one first. For "1::2" the 2 sits at index 2
    // with compress 2 and piece_index 3, so one swap exchanges indexes 2 and 7 and leaves zeros
    // between.
    size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  // The first longest run of two or more zero pieces becomes "::".
  std::optional<size_t> compress;
  size_t best_length = 1;
  for (size_t i = 0; i < address.size();) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < address.size() && address[end] == 0) ++end;
    // The strict comparison keeps the first of two equal runs: 1:0:0:2:0:0:3:4 is written as
    // "1::2:0:0:3:4".
    if (end - i > best_length) {
      best_length = end - i;
      compress = i;
    }
    i = end;
  }

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore_zero = false;
  for (size_t i = 0; i < address.size(); ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // The piece before has already written its colon, so one more completes "::". At index 0
      // there is no such piece and both are needed.
      out += (i == 0) ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (address[i] >> shift) & 0xF;
      // Leading zeros are left out, so 0x0102 becomes "102"; the test for shift 0 makes a zero
      // piece still print "0".
      if (digit != 0 || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  return out;
}

// --- IPv4 -------------------------------------------------------------------------------

// Values are clamped just above 2^32: anything that large already fails every range check,
// and clamping keeps a thousand-digit part from overflowing.
constexpr std::uint64_t kIpv4Clamp = std::uint64_t{1} << 33;

std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  // The prefix sets the base: "0x10" is 16 and "010" is 8, while "08" fails because 8 is no octal
  // digit. A lone "0" is too short for either branch and is read as decimal.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" is empty by now, and it counts as zero.
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : input) {
    const int digit = hex_digit_value(static_cast<unsigned char>(c));
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = value * radix + static_cast<unsigned>(digit);
    // Clamping at each step keeps the next multiplication in range: 2^33 * 16 + 15 fits easily in
    // 64 bits.
    if (value > kIpv4Clamp) value = kIpv4Clamp;
  }
  return value;
}

// A domain whose last label is numeric must be an IPv4 address: "1.2.3.4", "0x7f.1" and
// even "foo.0x1" are read as addresses (and the last fails), never as names.
bool ends_in_a_number(std::string_view input) {
  if (input.empty()) return false;
  // One trailing dot is ignored here, just as parse_ipv4 drops one empty last part, so "1.2.3.4."
  // is still an address.
  if (input.back() == '.') input.remove_suffix(1);
  const size_t dot = input.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? input : input.substr(dot + 1);
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(static_cast<unsigned char>(c));
    // Digits alone are enough, even where the number parser would refuse them: "09" is not valid
    // octal, yet it must go to parse_ipv4 and fail there rather than pass as a name.
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts = split(input, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes the earlier parts left over.
  const unsigned spare_bytes = 5 - static_cast<unsigned>(numbers.size());
  if (numbers.back() >= (std::uint64_t{1} << (8 * spare_bytes))) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    ipv4 += numbers[i] << (8 * (3 - i));
  }
  return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

// --- Domains ----------------------------------------------------------------------------

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Length of a label separator at `pos`: "." or one of the three full stops that IDNA maps
// to it (U+3002, U+FF0E, U+FF61); 0 when there is none.
size_t separator_length(std::string_view text, size_t pos) {
  if (text[pos] == '.') return 1;
  const std::string_view rest = text.substr(pos);
  for (std::string_view dot : {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"}) {
    if (rest.substr(0, dot.size()) == dot) return dot.size();
  }
  return 0;
}

// Labels go to the IDNA library one at a time, and plain ASCII labels not at all, so that
// the library's DNS limits (63 bytes a label, 253 a name) and its hyphen rules only ever
// meet labels that really are international; URLs allow long names and labels such as
// "-x" or "ab--c".
std::optional<std::string> label_to_ascii(std::string_view label) {
  std::string out;
  // A label starting with "xn--" in any letter case is ASCII but holds an encoded international
  // name, so it goes to the library as well.
  if (is_ascii(label) && !starts_with_ace_prefix(label)) {
    for (char c : label) out.push_back(ascii_lower(c));
    return out;
  }
  // The library needs a terminated string, and a view into the domain does not end at the label,
  // hence the copy. Only ASCII letters are lowered; other bytes pass unchanged.
  std::string input;
  for (char c : label) input.push_back(ascii_lower(c));
  std::uint8_t* converted = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(input.c_str()), &converted,
                                IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) return std::nullopt;
  // The library allocated this buffer, so it is copied before being freed.
  out = reinterpret_cast<const char*>(converted);
  idn2_free(converted);
  return out;
}

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // The library reads C strings; a NUL is a forbidden code point in any case.
  if (domain.find('\0') != std::string_view::npos) return std::nullopt;

  std::string result;
  size_t label_start = 0;
  for (size_t pos = 0;; ++pos) {
    const size_t separator = pos < domain.size() ? separator_length(domain, pos) : 0;
    // The pass at pos == domain.size() closes the last label, which has no separator behind it.
    if (pos < domain.size() && separator == 0) continue;
    const std::string_view label = domain.substr(label_start, pos - label_start);
    // Empty labels skip conversion but keep their dots, so "a..b" and "a." come out unchanged.
    if (!label.empty()) {
      const auto converted = label_to_ascii(label);
      if (!converted) return std::nullopt;
      result += *converted;
    }
    if (pos >= domain.size()) break;
    result.push_back('.');
    // Skips all but the last byte of the separator, which the loop's own ++pos covers. For a
    // three-byte full stop pos grows by 2 here, and the next label starts one byte later.
    pos += separator - 1;
    label_start = pos + 1;
  }

  if (result.empty()) return std::nullopt;
  for (char c : result) {
    // Checked after conversion, because decoding can bring out characters the input did not show:
    // "a%2Fb" arrives as "a/b" and is refused.
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return result;
}

std::optional<std::string> parse_opaque_host(std::string_view input) {
  // An opaque host is neither decoded nor lowercased. Empty text passes this loop, whereas
  // parse_host refuses it for a domain.
  for (char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  std::string out;
  append_percent_encoded(out, input, EncodeSet::C0Control);
  return out;
}

}  // namespace

std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return "[" + serialize_ipv6(*address) + "]";
  }
  if (is_opaque) return parse_opaque_host(input);
  if (input.empty()) return std::nullopt;

  // Decoding comes before the split into labels, so "a%2Eb" means the same as "a.b".
  const std::string domain = percent_decode(input);
  // Ill-formed UTF-8 would decode to U+FFFD, which no domain may contain.
  if (!is_valid_utf8(domain)) return std::nullopt;
  auto ascii_domain = domain_to_ascii(domain);
  if (!ascii_domain) return std::nullopt;
  // Tested on the converted text, so an address written with escapes or international full stops
  // is recognised too. Once the last label is numeric there is no way back to a name: a failed
  // parse fails the host.
  if (ends_in_a_number(*ascii_domain)) {
    const auto address = parse_ipv4(*ascii_domain);
    if (!address) return std::nullopt;
    return serialize_ipv4(*address);
  }
  return ascii_domain;
}

}  // namespace brackwen::url
