#include <windows.h>
#include <bcrypt.h>

#include <climits>
#include <cstdlib>

#include "platform/sha256_engine.h"

namespace brackwen::platform {
namespace {

// One provider for the process: opening it is the slow part, and it is safe to share.
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      // Every supported Windows has SHA-256; without it no download could ever be verified.
      std::abort();
    }
    return opened;
  }();
  return provider;
}

BCRYPT_HASH_HANDLE new_hash() {
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(sha256_provider(), &hash, nullptr, 0, nullptr, 0, 0))) {
    std::abort();
  }
  return hash;
}

}  // namespace

Sha256Engine::Sha256Engine() : state_(new_hash()) {}

Sha256Engine::~Sha256Engine() { ::BCryptDestroyHash(state_); }

void Sha256Engine::update(const void* bytes, std::size_t length) {
  auto* next = static_cast<unsigned char*>(const_cast<void*>(bytes));
  while (length != 0) {
    const ULONG chunk = length > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(length);
    ::BCryptHashData(state_, next, chunk, 0);
    next += chunk;
    length -= chunk;
  }
}

Sha256Engine::Digest Sha256Engine::finish() {
  Digest digest{};
  ::BCryptFinishHash(state_, digest.data(), static_cast<ULONG>(digest.size()), 0);
  // A finished hash object cannot be used again.
  ::BCryptDestroyHash(state_);
  state_ = new_hash();
  return digest;
}

}  // namespace brackwen::platform
