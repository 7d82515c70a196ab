/*
 * Computes SHA-256 with one OpenSSL digest context per engine, initialised on construction and
 * again after each finish, so that one object can hash message after message.
 */
#include <openssl/evp.h>

#include "platform/sha256_engine.h"

namespace brackwen::platform {
namespace {

EVP_MD_CTX* context(void* state) { return static_cast<EVP_MD_CTX*>(state); }

}  // namespace

Sha256Engine::Sha256Engine() : state_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(context(state_), EVP_sha256(), nullptr);
}

Sha256Engine::~Sha256Engine() { EVP_MD_CTX_free(context(state_)); }

void Sha256Engine::update(const void* bytes, std::size_t length) {
  if (length != 0) EVP_DigestUpdate(context(state_), bytes, length);
}

Sha256Engine::Digest Sha256Engine::finish() {
  Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context(state_), digest.data(), &length);
  // A finalised context takes no more data until it is initialised again.
  EVP_DigestInit_ex(context(state_), EVP_sha256(), nullptr);
  return digest;
}

}  // namespace brackwen::platform
