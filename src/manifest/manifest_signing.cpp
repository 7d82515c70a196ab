/*
 * Makes, loads and saves Ed25519 private keys through OpenSSL and signs bytes with them. A
 * ManifestSigningKey comes from generate or from_pem and owns one EVP_PKEY through its hidden Key.
 * The text from public_key_base64 is what parse_manifest_key reads, and the output of sign is a
 * line that count_signing_keys can check. Failures come back as a fixed prefix plus the reason
 * OpenSSL queued.
 */
#include "manifest/manifest_signing.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/base64.h"

namespace brackwen::manifest {
namespace {

// The reason OpenSSL gives for its most recent failure, or a fallback when it gave none.
std::string openssl_reason(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  // Empties the rest of the error queue, so that leftovers of this failure are not reported as the
  // reason for a later one.
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  // ERR_error_string_n cuts a longer message to fit and still ends it with a zero byte.
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

// Sole owner of the OpenSSL key. Copying is deleted because two copies would free the same
// pointer.
struct ManifestSigningKey::Key {
  explicit Key(EVP_PKEY* owned) : pkey(owned) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { EVP_PKEY_free(pkey); }
  EVP_PKEY* pkey;
};

// These members are defined here because the header only declares Key, and unique_ptr needs the
// full type to destroy it. Moving leaves key_ null in the source, which may then only be assigned
// to or destroyed: the other methods dereference key_ without a check.
ManifestSigningKey::ManifestSigningKey(std::unique_ptr<Key> key) : key_(std::move(key)) {}
ManifestSigningKey::ManifestSigningKey(ManifestSigningKey&&) noexcept = default;
ManifestSigningKey& ManifestSigningKey::operator=(ManifestSigningKey&&) noexcept = default;
ManifestSigningKey::~ManifestSigningKey() = default;

Result<ManifestSigningKey> ManifestSigningKey::generate() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!pkey) return fail("Could not generate signing key: " + openssl_reason("no Ed25519 support"));
  return ManifestSigningKey(std::make_unique<Key>(pkey));
}

Result<ManifestSigningKey> ManifestSigningKey::from_pem(std::string_view pem) {
  // The BIO reads straight from the caller's bytes without copying them, so `pem` must stay alive
  // until the key is parsed.
  const std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail("Could not read signing key: " + openssl_reason("out of memory"));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (!pkey) return fail("Could not read signing key: " + openssl_reason("not a PEM private key"));
  // Ownership is taken before the type check, so a key of another type, such as RSA, is freed on
  // the early return.
  auto key = std::make_unique<Key>(pkey);
  if (EVP_PKEY_get_id(pkey) != EVP_PKEY_ED25519) {
    return fail("Could not read signing key: not an Ed25519 key");
  }
  return ManifestSigningKey(std::move(key));
}

Result<std::string> ManifestSigningKey::to_pem() const {
  const std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // No cipher or passphrase is passed, so the PEM is written unencrypted and from_pem can read it
  // back without asking for one.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_->pkey, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail("Could not write signing key: " + openssl_reason("out of memory"));
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  // `data` points into memory that the BIO owns, so the text is copied out before the BIO is
  // freed.
  return std::string(data, static_cast<std::size_t>(length));
}

std::string ManifestSigningKey::public_key_base64() const {
  unsigned char raw[32];
  std::size_t length = sizeof raw;
  // An Ed25519 key always has its 32-byte public half, so this cannot fail for a key we hold.
  EVP_PKEY_get_raw_public_key(key_->pkey, raw, &length);
  return encode_base64({reinterpret_cast<const char*>(raw), length});
}

Result<std::string> ManifestSigningKey::sign(std::string_view bytes) const {
  const std::unique_ptr<EVP_MD_CTX, MdContextFree> context(EVP_MD_CTX_new());
  unsigned char signature[64];
  // Holds the buffer's capacity on entry and the number of bytes written afterwards. The 64 bytes
  // match kSignatureBytes, the only size the verifying side accepts.
  std::size_t length = sizeof signature;
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_->pkey) != 1 ||
      EVP_DigestSign(context.get(), signature, &length,
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1) {
    return fail("Could not sign manifest: " + openssl_reason("the signing library refused"));
  }
  return encode_base64({reinterpret_cast<const char*>(signature), length});
}

}  // namespace brackwen::manifest
