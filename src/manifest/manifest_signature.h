#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace brackwen::manifest {

// A raw Ed25519 public key that the studio signs manifests with.
using ManifestKey = std::array<unsigned char, 32>;

// A signature file larger than this fails like an unreachable one: a few dozen signature lines
// fit many times over, and a hostile server cannot make the launcher read more.
inline constexpr std::size_t kMaxSignatureFileBytes = 64 * 1024;

// The keys listed in the local document's `manifestKeys`; empty when the member is absent, null or
// an empty array. Fails with "Could not read manifest keys: " + the element at fault, since a
// mistyped key must not quietly turn signature checks off.
Result<std::vector<ManifestKey>> parse_manifest_keys(const nlohmann::json& local_document);

// The keys that must sign a manifest, and how many of them: what the shipped local manifest
// lists, or what a signed rotation put in its place.
struct TrustedKeys {
  // Distinct keys, in the order listed.
  std::vector<ManifestKey> keys;
  // How many of them must each have a valid line in the signature file.
  std::size_t threshold = 1;
  // Raised by one with each rotation; a shipped manifest with a higher one replaces a rotation.
  std::uint64_t version = 0;
};

// The document's `manifestKeys` (duplicates dropped), `manifestThreshold` (1 when absent or null)
// and `manifestKeysVersion` (0 when absent or null). Fails with "Could not read manifest keys: " +
// the member at fault: a threshold that is not a whole number from 1 to the number of keys, or a
// version that is not a non-negative whole number, must not quietly weaken the checks.
Result<TrustedKeys> parse_trusted_keys(const nlohmann::json& document);

// The public key in base64, or nullopt when the text is not the base64 of 32 bytes.
std::optional<ManifestKey> parse_manifest_key(std::string_view text);

// Where the signatures of a manifest lie: its URL with ".sig" appended to the path, query and
// fragment kept. Fails with "Not a URL: " + the text when it does not parse.
Result<std::string> signature_url(std::string_view manifest_url);

// How many distinct `keys` have a line in `signature_file` that is the base64 of an Ed25519
// signature of exactly `body`. Lines that are not signatures are passed over.
std::size_t count_signing_keys(std::string_view body, std::string_view signature_file,
                               const std::vector<ManifestKey>& keys);

// True when at least one of `keys` signed exactly `body` in `signature_file`.
bool signature_file_verifies(std::string_view body, std::string_view signature_file,
                             const std::vector<ManifestKey>& keys);

// Why the signatures do not satisfy `trusted`: "bad signature" when none of its keys signed the
// body, "too few signatures" when fewer than its threshold did; nullopt when they satisfy it.
std::optional<std::string> signature_problem(std::string_view body, std::string_view signature_file,
                                             const TrustedKeys& trusted);

}  // namespace brackwen::manifest
