#pragma once

#include <array>
#include <cstddef>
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

// The public key in base64, or nullopt when the text is not the base64 of 32 bytes.
std::optional<ManifestKey> parse_manifest_key(std::string_view text);

// Where the signatures of a manifest lie: its URL with ".sig" appended to the path, query and
// fragment kept. Fails with "Not a URL: " + the text when it does not parse.
Result<std::string> signature_url(std::string_view manifest_url);

// True when at least one line of `signature_file` is the base64 of an Ed25519 signature of
// exactly `body` under at least one of `keys`. Lines that are not signatures are passed over.
bool signature_file_verifies(std::string_view body, std::string_view signature_file,
                             const std::vector<ManifestKey>& keys);

}  // namespace brackwen::manifest
