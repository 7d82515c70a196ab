/*
 * Makes signing keys, signs launcher manifests and checks a signed one. Signing first settles in
 * memory whatever can be refused (expiry, keys, manifest content, sequence) and only then replaces
 * the manifest and its signature file. The signatures cover the serialized text byte for byte, so
 * the very string that was signed is written out, and checking verifies the raw file bytes instead
 * of serializing the document again.
 */
#include "release/signing.h"

#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "manifest/manifest_freshness.h"
#include "manifest/manifest_signature.h"
#include "manifest/manifest_signing.h"
#include "platform/files.h"
#include "records/manifest_records.h"
#include "release/output_file.h"
#include "store/paths.h"

namespace brackwen::release {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

std::string display(const fs::path& path) { return store::path_display_text(path); }

// Writes the bytes under a temporary name and renames them over `path`.
Status replace_file(const fs::path& path, std::string_view bytes) {
  // The target stays untouched until `commit`, so a failed write or close returns with the old
  // file intact.
  BRACKWEN_TRY_ASSIGN(staged, StagedFile::create(path));
  BRACKWEN_TRY(staged.write(bytes));
  BRACKWEN_TRY(staged.close());
  return staged.commit();
}

Result<std::string> read_manifest_bytes(const fs::path& path) {
  auto bytes = platform::read_file_bytes(path);
  if (!bytes) return fail("Could not read launcher manifest: " + bytes.error());
  return std::move(*bytes);
}

}  // namespace

fs::path signature_file_path(const fs::path& manifest) {
  // Appends to the whole name rather than swapping the extension: `launcher.json` gives
  // `launcher.json.sig`.
  fs::path path = manifest;
  path += ".sig";
  return path;
}

Result<std::string> generate_signing_key_file(const fs::path& path) {
  BRACKWEN_TRY_ASSIGN(key, manifest::ManifestSigningKey::generate());
  BRACKWEN_TRY_ASSIGN(pem, key.to_pem());
  // Owner-only from the first byte, and never over a key a studio may already publish under.
  if (auto written = platform::create_private_file(path, pem); !written) {
    return fail("Could not write signing key " + display(path) + ": " + written.error());
  }
  // Reached only once the private key is on disk, so no caller gets a public key whose private
  // half was not saved.
  return key.public_key_base64();
}

Result<SignReport> sign_manifest(const SignOptions& options) {
  SignReport report;
  const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  report.expires = options.expires
                       ? *options.expires
                       : manifest::format_utc_time(std::chrono::floor<std::chrono::seconds>(now) +
                                                   kDefaultExpiry);
  // The default text is parsed back too, so both sources pass the same check before any file is
  // read.
  const auto expires = manifest::parse_utc_time(report.expires);
  if (!expires) {
    return fail("Expiry is not an RFC 3339 UTC time such as 2027-01-31T00:00:00Z: " + report.expires);
  }
  report.expiry_passed = *expires < now;
  std::vector<manifest::ManifestSigningKey> keys;
  for (const fs::path& key_path : options.keys) {
    auto key_text = platform::read_file_bytes(key_path);
    if (!key_text) return fail("Could not read signing key " + display(key_path) + ": " + key_text.error());
    BRACKWEN_TRY_ASSIGN(key, manifest::ManifestSigningKey::from_pem(*key_text));
    keys.push_back(std::move(key));
  }

  BRACKWEN_TRY_ASSIGN(bytes, read_manifest_bytes(options.manifest));
  // The ordered document keeps members in the file's order through the rewrite; the validators
  // below work on plain `nlohmann::json` copies.
  auto document = parse_ordered_json_text(bytes);
  if (!document) return fail("Could not parse launcher manifest: " + document.error());
  // Signing a manifest the launcher would refuse would only publish the refusal.
  BRACKWEN_TRY(manifest::parse_launcher_manifest(nlohmann::json(*document), options.manifest));
  BRACKWEN_TRY(manifest::parse_trusted_keys(nlohmann::json(*document)));
  auto freshness = manifest::read_manifest_freshness(nlohmann::json(*document));
  if (!freshness) return fail("Could not parse launcher manifest: " + freshness.error());

  // Adding 1 to the largest `uint64_t` would wrap to 0. A manifest without a sequence compares
  // unequal here and passes.
  if (!options.sequence && freshness->sequence == std::numeric_limits<std::uint64_t>::max()) {
    return fail("Manifest sequence is already the largest there is; it cannot be raised.");
  }
  // An explicit number is taken as it stands, even below the current one. Otherwise 7 becomes 8,
  // and a manifest without a sequence starts at 1.
  report.sequence = options.sequence ? *options.sequence
                    : freshness->sequence ? *freshness->sequence + 1
                                          : 1;
  report.signature_path = signature_file_path(options.manifest);
  (*document)["sequence"] = report.sequence;
  (*document)["expires"] = report.expires;
  std::string text;
  try {
    text = document->dump(2) + "\n";
  } catch (const nlohmann::json::exception& exception) {
    return fail("Could not serialize launcher manifest: " + std::string(exception.what()));
  }
  // Signatures are all made before the first write, so a key that cannot sign leaves both files as
  // they were.
  std::string signatures;
  for (const auto& key : keys) {
    BRACKWEN_TRY_ASSIGN(signature, key.sign(text));
    signatures += signature + "\n";
  }
  if (auto written = replace_file(options.manifest, text); !written) {
    return fail("Could not write launcher manifest " + display(options.manifest) + ": " + written.error());
  }
  // An error here comes after the manifest was already rewritten, so a rerun without an explicit
  // sequence raises the number once more.
  if (auto written = replace_file(report.signature_path, signatures); !written) {
    return fail("Could not write signature file " + display(report.signature_path) + ": " + written.error());
  }
  return report;
}

Result<SignatureCheck> check_manifest_signature(const fs::path& manifest, std::string_view public_key) {
  const auto key = manifest::parse_manifest_key(public_key);
  if (!key) return fail("Could not read public key: not the base64 text of a 32-byte Ed25519 public key");
  BRACKWEN_TRY_ASSIGN(bytes, read_manifest_bytes(manifest));
  auto document = parse_json_text(bytes);
  if (!document) return fail("Could not parse launcher manifest: " + document.error());

  SignatureCheck check;
  const fs::path signature_path = signature_file_path(manifest);
  // An unreadable signature file counts as a problem, not a failure, so sequence and expiry are
  // still examined.
  if (auto signatures = platform::read_file_bytes(signature_path); !signatures) {
    check.problems.push_back("Could not read signature file " + display(signature_path) + ": " +
                             signatures.error());
  } else if (!manifest::signature_file_verifies(bytes, *signatures, {*key})) {
    check.problems.push_back("Manifest signature does not verify under the public key.");
  }
  auto freshness = manifest::read_manifest_freshness(*document);
  if (!freshness) {
    check.problems.push_back("Manifest has an " + freshness.error() + ".");
    return check;
  }
  check.sequence = freshness->sequence;
  if (freshness->expires) check.expires = (*document)["expires"].get<std::string>();
  const auto problem =
      manifest::freshness_problem(*freshness, std::nullopt, std::chrono::system_clock::now());
  // Matched by its exact text, so a rewording in `freshness_problem` must be repeated here: the
  // other branch dereferences `check.expires`, which is empty when the manifest has no expiry.
  if (problem == "no expiry") {
    check.problems.push_back("Manifest has no expiry; launchers refuse it.");
  } else if (problem) {
    check.problems.push_back("Manifest expired at " + *check.expires + ".");
  }
  return check;
}

}  // namespace brackwen::release
