/*
 * Reads Ed25519 public keys from JSON and checks detached signatures over the exact bytes of a
 * manifest. Key text passes through parse_manifest_key into parse_manifest_keys, and
 * parse_trusted_keys adds the threshold and version to the result. On the checking side
 * count_signing_keys does the work, and signature_file_verifies and signature_problem turn its
 * count into an answer. No state is shared between calls: the caller hands in the keys each time.
 */
#include "manifest/manifest_signature.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "core/base64.h"
#include "core/text.h"
#include "url/url.h"

namespace brackwen::manifest {
namespace {

constexpr std::size_t kSignatureBytes = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdContext = std::unique_ptr<EVP_MD_CTX, MdContextFree>;

// A failed allocation or setup gives the same false as a wrong signature, so an OpenSSL error can
// never count as a valid one.
bool verifies(EVP_PKEY* key, std::string_view body, const std::string& signature) {
  const MdContext context(EVP_MD_CTX_new());
  if (!context) return false;
  // Ed25519 hashes the message itself, so no digest is named and the whole body goes in at once.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key) != 1) {
    return false;
  }
  // The comparison with 1 matters: OpenSSL reports some errors as negative numbers, which would
  // pass as true in a plain boolean test.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(body.data()),
                          body.size()) == 1;
}

}  // namespace

std::optional<ManifestKey> parse_manifest_key(std::string_view text) {
  const auto bytes = decode_base64(text);
  ManifestKey key{};
  // The size check must come before the copy, since std::copy would write past the fixed 32-byte
  // array if given longer input.
  if (!bytes || bytes->size() != key.size()) return std::nullopt;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

Result<std::vector<ManifestKey>> parse_manifest_keys(const nlohmann::json& local_document) {
  std::vector<ManifestKey> keys;
  if (!local_document.is_object()) return keys;
  const auto member = local_document.find("manifestKeys");
  if (member == local_document.end() || member->is_null()) return keys;
  if (!member->is_array()) return fail("Could not read manifest keys: manifestKeys is not an array");
  for (std::size_t i = 0; i < member->size(); ++i) {
    const auto& element = (*member)[i];
    // The type test guards get_ref, which throws on an element that is not a string; a number in
    // the list thus fails with its index like any malformed key.
    const auto key = element.is_string() ? parse_manifest_key(element.get_ref<const std::string&>())
                                         : std::nullopt;
    if (!key) {
      return fail("Could not read manifest keys: element " + std::to_string(i) +
                  " is not the base64 text of a 32-byte Ed25519 public key");
    }
    keys.push_back(*key);
  }
  return keys;
}

Result<TrustedKeys> parse_trusted_keys(const nlohmann::json& document) {
  BRACKWEN_TRY_ASSIGN(listed, parse_manifest_keys(document));
  TrustedKeys trusted;
  for (const ManifestKey& key : listed) {
    // Dropping duplicates here keeps the listed order and makes the threshold below count
    // different keys. With A, A, B listed, two keys remain, so a threshold of 3 is refused.
    if (std::find(trusted.keys.begin(), trusted.keys.end(), key) == trusted.keys.end()) {
      trusted.keys.push_back(key);
    }
  }
  if (!document.is_object()) return trusted;
  if (const auto threshold = document.find("manifestThreshold");
      threshold != document.end() && !threshold->is_null()) {
    // The JSON library holds -1 as signed and 2.0 as floating point, so the unsigned test refuses
    // both before a value is read. Without keys the upper limit is 0, so a threshold given there
    // fails whatever its value.
    if (!threshold->is_number_unsigned() || threshold->get<std::uint64_t>() < 1 ||
        threshold->get<std::uint64_t>() > trusted.keys.size()) {
      return fail(
          "Could not read manifest keys: manifestThreshold is not a whole number from 1 to the "
          "number of distinct keys");
    }
    trusted.threshold = threshold->get<std::size_t>();
  }
  if (const auto version = document.find("manifestKeysVersion");
      version != document.end() && !version->is_null()) {
    if (!version->is_number_unsigned()) {
      return fail("Could not read manifest keys: manifestKeysVersion is not a non-negative whole number");
    }
    trusted.version = version->get<std::uint64_t>();
  }
  return trusted;
}

Result<std::string> signature_url(std::string_view manifest_url) {
  auto parsed = url::parse_url(manifest_url);
  // A URL with an opaque path has no list of segments to extend, so it is refused together with
  // text that does not parse.
  if (!parsed || parsed->opaque_path) return fail("Not a URL: " + to_valid_utf8(manifest_url));
  // back() needs at least one segment. The suffix then goes on the last one: segments "a" and
  // "m.json" become "a" and "m.json.sig".
  if (parsed->path.empty()) parsed->path.emplace_back();
  parsed->path.back() += ".sig";
  return parsed->href();
}

std::size_t count_signing_keys(std::string_view body, std::string_view signature_file,
                               const std::vector<ManifestKey>& keys) {
  // Each distinct key counts once, however many of its lines the file repeats.
  std::vector<ManifestKey> distinct;
  std::vector<Pkey> public_keys;
  for (const ManifestKey& key : keys) {
    if (std::find(distinct.begin(), distinct.end(), key) != distinct.end()) continue;
    // A key that OpenSSL does not accept is left out instead of failing the call; it then cannot
    // add to the count, and a threshold that needs it is not met.
    Pkey parsed(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    if (!parsed) continue;
    distinct.push_back(key);
    public_keys.push_back(std::move(parsed));
  }
  std::vector<bool> signed_by(public_keys.size(), false);
  std::size_t count = 0;
  // Stops early once every usable key has signed, as further lines cannot raise the count. With no
  // usable keys the loop never runs and the result is 0.
  while (!signature_file.empty() && count < public_keys.size()) {
    const std::size_t end = signature_file.find('\n');
    const std::string_view line = trim_unicode_whitespace(signature_file.substr(0, end));
    // Each pass removes one line with its line feed, or all the rest when there is none. For
    // "x\ny" the first pass removes 2 characters and the second 1, so a last line without a line
    // feed is still read.
    signature_file.remove_prefix(end == std::string_view::npos ? signature_file.size() : end + 1);
    const auto signature = decode_base64(line);
    if (!signature || signature->size() != kSignatureBytes) continue;
    for (std::size_t i = 0; i < public_keys.size(); ++i) {
      // Keys already credited are skipped before the costly verification, and one line credits at
      // most one key. For keys A and B and lines by A, A, B, the second line finds no match and
      // the third brings the count to 2.
      if (signed_by[i] || !verifies(public_keys[i].get(), body, *signature)) continue;
      signed_by[i] = true;
      ++count;
      break;
    }
  }
  return count;
}

bool signature_file_verifies(std::string_view body, std::string_view signature_file,
                             const std::vector<ManifestKey>& keys) {
  return count_signing_keys(body, signature_file, keys) > 0;
}

std::optional<std::string> signature_problem(std::string_view body, std::string_view signature_file,
                                             const TrustedKeys& trusted) {
  const std::size_t count = count_signing_keys(body, signature_file, trusted.keys);
  // Tested before the threshold, so an empty key set or a threshold of 0 still ends in a refusal
  // when nothing verified.
  if (count == 0) return "bad signature";
  if (count < trusted.threshold) return "too few signatures";
  return std::nullopt;
}

}  // namespace brackwen::manifest
