/*
 * Computes SHA-256 digests piece by piece through OpenSSL's EVP interface: update feeds bytes to
 * the context behind context_, and finish_hex gives the digest as lowercase hex and readies the
 * same context for another message.
 */
#include "package/sha256.h"

#include <openssl/evp.h>

namespace brackwen::package {

struct Sha256::Context {
  Context() : ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() { EVP_MD_CTX_free(ctx); }
  EVP_MD_CTX* ctx;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
  static constexpr char kDigits[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->ctx, digest, &length);
  // A finalised context takes no more data, so it is initialised again for the next message.
  EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr);
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: byte 0xA7 becomes "a7".
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0x0F];
  }
  return text;
}

}  // namespace brackwen::package
