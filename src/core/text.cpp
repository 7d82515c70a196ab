/*
 * Checks, repairs and decodes UTF-8, and trims Unicode white space. The byte-level work rests on
 * sequence_length(), which judges the bytes at one position; callers step on by the length it
 * gives or past the bad bytes. It reads the lead byte without a bounds check, so a position must
 * lie inside the text, which the loops here test first.
 */
#include "core/text.h"

#include <cstdint>

namespace brackwen {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `pos`, or 0 when it is ill-formed.
// On an ill-formed sequence, `bad_length` receives how many bytes one U+FFFD stands for
// (the maximal subpart rule, so the replacement count matches what browsers produce).
size_t sequence_length(std::string_view s, size_t pos, size_t& bad_length) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t lead = byte(pos);
  bad_length = 1;
  if (lead < 0x80) return 1;
  size_t need = 0;
  uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    // E0 followed by less than A0 would be an overlong form, and ED followed by more than 9F would
    // be a surrogate, from U+D800 on.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    // F0 below 90 would be overlong; F4 above 8F would pass U+10FFFF, the last code point.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i <= need; ++i) {
    if (pos + i >= s.size()) return 0;
    const uint8_t b = byte(pos + i);
    const uint8_t lo = i == 1 ? low : 0x80;
    const uint8_t hi = i == 1 ? high : 0xBF;
    if (b < lo || b > hi) return 0;
    // Grows with each accepted byte: E2 82 41 fails at 41 with bad_length 2, so one replacement
    // covers E2 82 and reading resumes at 41.
    bad_length = i + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t bad = 0;
    const size_t length = sequence_length(bytes, pos, bad);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t bad = 0;
    const size_t length = sequence_length(bytes, pos, bad);
    if (length == 0) {
      out += kReplacement;
      // `bad` is at least 1, so the loop moves on even when the lead byte itself is wrong.
      pos += bad;
    } else {
      out.append(bytes.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

uint32_t decode_code_point(std::string_view text, size_t pos, size_t& length) {
  size_t bad = 0;
  length = sequence_length(text, pos, bad);
  const auto lead = static_cast<uint8_t>(text[pos]);
  if (length <= 1) {
    length = 1;
    return lead;
  }
  // The mask keeps the lead byte's payload bits, 0x0F for length 3. E2 82 AC thus gives 0x2, then
  // 0x82, then 0x20AC.
  uint32_t value = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<uint8_t>(text[pos + i]) & 0x3F);
  return value;
}

bool is_unicode_whitespace(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t length = 0;
    if (!is_unicode_whitespace(decode_code_point(text, begin, length))) break;
    begin += length;
  }
  size_t end = begin;
  // Scans forward because sequences are decoded from their lead byte. `end` moves only past
  // non-space characters, so inner spaces stay, and text of white space alone yields an empty
  // view.
  for (size_t pos = begin; pos < text.size();) {
    size_t length = 0;
    const bool space = is_unicode_whitespace(decode_code_point(text, pos, length));
    pos += length;
    if (!space) end = pos;
  }
  return text.substr(begin, end - begin);
}

}  // namespace brackwen
