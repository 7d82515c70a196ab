#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace brackwen::release {

// Writes a new Ed25519 private key to `path` as PKCS#8 PEM that only its owner may read, and
// gives the public key's base64 text for the launcher's `manifestKeys`. Never replaces an existing
// file. Fails with "Could not write signing key " + path + ": " + reason.
Result<std::string> generate_signing_key_file(const std::filesystem::path& path);

// What `brackwen-release sign` is asked to do.
struct SignOptions {
  std::filesystem::path manifest;
  // Each signs the manifest, one line of the signature file each, in this order.
  std::vector<std::filesystem::path> keys;
  // One more than the manifest's current sequence, or 1, when absent.
  std::optional<std::uint64_t> sequence;
  // Written as the manifest's `expires`; must be an RFC 3339 UTC time. When absent, 30 days
  // from now: the launcher refuses a signed manifest without expiry.
  std::optional<std::string> expires;
};

// How far ahead a manifest signed without --expires expires.
inline constexpr std::chrono::hours kDefaultExpiry{24 * 30};

// What a signing wrote.
struct SignReport {
  std::filesystem::path signature_path;
  std::uint64_t sequence = 0;
  std::string expires;  // as written
  // The expiry lies in the past: launchers refuse the manifest, though it was signed as asked.
  bool expiry_passed = false;
};

// Sets the manifest's `sequence` and `expires`, replaces the manifest file whole and then writes
// each key's signature of its exact bytes to MANIFEST.sig. Fails with a message naming the file
// or value at fault; a manifest the launcher could not read is not signed.
Result<SignReport> sign_manifest(const SignOptions& options);

// What the manifest's signature file says about it under one public key.
struct SignatureCheck {
  std::optional<std::uint64_t> sequence;
  std::optional<std::string> expires;  // as written
  // Why the launcher would refuse the manifest; empty when it would accept it.
  std::vector<std::string> problems;
};

// Checks MANIFEST.sig against the manifest's exact bytes under `public_key` (base64), and the
// manifest's sequence and expiry as the launcher reads them. Fails with "Could not read public
// key: " + reason, or "Could not read launcher manifest: " + reason.
Result<SignatureCheck> check_manifest_signature(const std::filesystem::path& manifest,
                                                std::string_view public_key);

// MANIFEST with ".sig" appended, where the signatures of a manifest file lie.
std::filesystem::path signature_file_path(const std::filesystem::path& manifest);

}  // namespace brackwen::release
