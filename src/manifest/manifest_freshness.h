#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace brackwen::manifest {

// A UTC time as manifests write it. Microseconds keep the range to the year 9999 and beyond,
// which the system clock's nanoseconds do not (they end in 2262).
using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

// What a signed manifest says about its own age: its place in the studio's order of
// publication, and the time after which it must not be trusted any more.
struct ManifestFreshness {
  std::optional<std::uint64_t> sequence;
  std::optional<UtcTime> expires;
};

// Reads the document's `sequence` (a non-negative integer) and `expires` (an RFC 3339 UTC time);
// null counts as absent. Fails with "invalid sequence" or "invalid expiry" when one is present
// with another value.
Result<ManifestFreshness> read_manifest_freshness(const nlohmann::json& document);

// Why the document must not be used: "rolled back" when its sequence is lower than `remembered`,
// or absent although one was remembered, "no expiry" when it names none (a signed document that
// never expires could be replayed for ever), "expired" when `now` is past its expiry; nullopt
// when it may be used.
std::optional<std::string> freshness_problem(const ManifestFreshness& freshness,
                                             std::optional<std::uint64_t> remembered,
                                             std::chrono::system_clock::time_point now);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction]Z" ('t' and 'z' may be lower case), digits beyond
// microseconds dropped. Other offsets than Z are not accepted: the studio's tools write UTC.
// nullopt when the text is not such a time.
std::optional<UtcTime> parse_utc_time(std::string_view text);

// The time as "YYYY-MM-DDTHH:MM:SSZ", the fraction dropped.
std::string format_utc_time(UtcTime time);

}  // namespace brackwen::manifest
