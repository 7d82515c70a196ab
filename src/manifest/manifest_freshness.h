#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace brackwen::manifest {

// What a signed manifest says about its own age: its place in the studio's order of
// publication, and the time after which it must not be trusted any more.
struct ManifestFreshness {
  std::optional<std::uint64_t> sequence;
  std::optional<std::chrono::system_clock::time_point> expires;
};

// Reads the document's `sequence` (a non-negative integer) and `expires` (an RFC 3339 UTC time);
// null counts as absent. Fails with "invalid sequence" or "invalid expiry" when one is present
// with another value.
Result<ManifestFreshness> read_manifest_freshness(const nlohmann::json& document);

// Why the document must not be used: "rolled back" when its sequence is lower than `remembered`,
// or absent although one was remembered, "expired" when `now` is past its expiry; nullopt when
// it may be used.
std::optional<std::string> freshness_problem(const ManifestFreshness& freshness,
                                             std::optional<std::uint64_t> remembered,
                                             std::chrono::system_clock::time_point now);

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction]Z" ('t' and 'z' may be lower case). Other offsets than Z
// are not accepted: the studio's tools write UTC. nullopt when the text is not such a time.
std::optional<std::chrono::system_clock::time_point> parse_utc_time(std::string_view text);

}  // namespace brackwen::manifest
