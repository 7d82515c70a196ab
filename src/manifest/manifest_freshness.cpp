/*
 * Turns the two age fields of a manifest document into typed values and judges them against a
 * remembered sequence number and the current time. read_manifest_freshness checks the JSON types
 * and hands the expiry text to parse_utc_time, which walks the string with one position shared by
 * read_digits and expect_separator. freshness_problem takes the result and checks for a rollback
 * before it looks at the expiry. Nothing here keeps state or reads the clock: the caller supplies
 * the remembered number and the time.
 */
#include "manifest/manifest_freshness.h"

#include <cstdio>

namespace brackwen::manifest {
namespace {

using std::chrono::system_clock;

// Reads `count` decimal digits at `pos`, advancing it; nullopt when one is not a digit.
std::optional<int> read_digits(std::string_view text, std::size_t& pos, std::size_t count) {
  // pos does not pass text.size(), since it moves only over characters already checked, so this
  // unsigned subtraction cannot wrap. After a failure pos may have moved part of the way;
  // parse_utc_time gives up at once then.
  if (text.size() - pos < count) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i, ++pos) {
    const char c = text[pos];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool expect_separator(std::string_view text, std::size_t& pos, char lower, char upper) {
  if (pos >= text.size() || (text[pos] != lower && text[pos] != upper)) return false;
  ++pos;
  return true;
}

}  // namespace

std::optional<UtcTime> parse_utc_time(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  const auto year_value = read_digits(text, pos, 4);
  if (!year_value || !expect_separator(text, pos, '-', '-')) return std::nullopt;
  const auto month_value = read_digits(text, pos, 2);
  if (!month_value || !expect_separator(text, pos, '-', '-')) return std::nullopt;
  const auto day_value = read_digits(text, pos, 2);
  if (!day_value || !expect_separator(text, pos, 't', 'T')) return std::nullopt;
  const auto hour_value = read_digits(text, pos, 2);
  if (!hour_value || !expect_separator(text, pos, ':', ':')) return std::nullopt;
  const auto minute_value = read_digits(text, pos, 2);
  if (!minute_value || !expect_separator(text, pos, ':', ':')) return std::nullopt;
  const auto second_value = read_digits(text, pos, 2);
  if (!second_value) return std::nullopt;

  microseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    // Weight of the first fraction digit in microseconds, a tenth of that for the next and so on:
    // ".25" gives 2 * 100000 + 5 * 10000 = 250000. From the seventh digit on the weight is 0, so a
    // long fraction cannot overflow.
    long long scale = 100000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits beyond microseconds are read but cannot change the comparison with the clock.
      fraction += microseconds((text[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == first) return std::nullopt;
  }
  if (!expect_separator(text, pos, 'z', 'Z') || pos != text.size()) return std::nullopt;

  // date.ok() below catches what the digit counts let through, such as month 13 or 2023-02-29.
  const year_month_day date{year{*year_value}, month{static_cast<unsigned>(*month_value)},
                            day{static_cast<unsigned>(*day_value)}};
  // A second of 60 is a leap second, which RFC 3339 allows; it reads as the next minute's first.
  if (!date.ok() || *hour_value > 23 || *minute_value > 59 || *second_value > 60) return std::nullopt;
  return UtcTime(sys_days{date} + hours{*hour_value} + minutes{*minute_value} +
                 seconds{*second_value} + fraction);
}

std::string format_utc_time(UtcTime time) {
  using namespace std::chrono;
  // floor rounds towards the past, so a time before 1970 falls on its own day and time - day lies
  // between 0 and 24 hours.
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<seconds>(time - day)};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

Result<ManifestFreshness> read_manifest_freshness(const nlohmann::json& document) {
  ManifestFreshness freshness;
  // Not an error here: both fields stay empty, and freshness_problem then answers "rolled back" or
  // "no expiry".
  if (!document.is_object()) return freshness;
  if (const auto sequence = document.find("sequence");
      sequence != document.end() && !sequence->is_null()) {
    // The reader gives non-negative numbers as unsigned, but a tree built in code may not.
    const bool non_negative = sequence->is_number_unsigned() ||
                              (sequence->is_number_integer() && sequence->get<std::int64_t>() >= 0);
    // Negative numbers, fractions and text end here, and so do integers too large for 64 bits,
    // which the JSON reader stores as floating point.
    if (!non_negative) return fail("invalid sequence");
    freshness.sequence = sequence->get<std::uint64_t>();
  }
  if (const auto expires = document.find("expires");
      expires != document.end() && !expires->is_null()) {
    if (!expires->is_string()) return fail("invalid expiry");
    freshness.expires = parse_utc_time(expires->get_ref<const std::string&>());
    if (!freshness.expires) return fail("invalid expiry");
  }
  return freshness;
}

std::optional<std::string> freshness_problem(const ManifestFreshness& freshness,
                                             std::optional<std::uint64_t> remembered,
                                             system_clock::time_point now) {
  // With 7 remembered, 6 or no sequence is a rollback, while 7 itself passes, so the same document
  // can be loaded again.
  if (remembered && (!freshness.sequence || *freshness.sequence < *remembered)) {
    return "rolled back";
  }
  if (!freshness.expires) return "no expiry";
  // Compared in microseconds: an expiry past 2262 does not fit the clock's own unit.
  if (std::chrono::floor<std::chrono::microseconds>(now) > *freshness.expires) return "expired";
  return std::nullopt;
}

}  // namespace brackwen::manifest
