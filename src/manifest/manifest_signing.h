#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace brackwen::manifest {

// An Ed25519 private key that signs manifests. The launcher never holds one; the release tool
// and the tests do.
class ManifestSigningKey {
 public:
  ManifestSigningKey(ManifestSigningKey&&) noexcept;
  ManifestSigningKey& operator=(ManifestSigningKey&&) noexcept;
  ~ManifestSigningKey();

  // A new random key. Fails with "Could not generate signing key: " + the library's reason.
  static Result<ManifestSigningKey> generate();

  // The key from PKCS#8 PEM text. Fails with "Could not read signing key: " + reason, also when
  // the key is not an Ed25519 key.
  static Result<ManifestSigningKey> from_pem(std::string_view pem);

  // The key as PKCS#8 PEM text. Fails with "Could not write signing key: " + reason.
  Result<std::string> to_pem() const;

  // The raw public key in base64, as a local manifest lists it in `manifestKeys`.
  std::string public_key_base64() const;

  // The base64 text of the signature of exactly `bytes`: one line of a signature file, without
  // its line feed. Fails with "Could not sign manifest: " + reason.
  Result<std::string> sign(std::string_view bytes) const;

 private:
  struct Key;
  explicit ManifestSigningKey(std::unique_ptr<Key> key);
  std::unique_ptr<Key> key_;
};

}  // namespace brackwen::manifest
