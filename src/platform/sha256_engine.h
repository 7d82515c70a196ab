#pragma once

#include <array>
#include <cstddef>

namespace brackwen::platform {

// SHA-256 by the fastest engine each system offers: libcrypto on Linux, the system's own BCrypt
// on Windows (no library to carry for the hash the launcher runs over every byte it installs).
class Sha256Engine {
 public:
  using Digest = std::array<unsigned char, 32>;

  Sha256Engine();
  Sha256Engine(const Sha256Engine&) = delete;
  Sha256Engine& operator=(const Sha256Engine&) = delete;
  ~Sha256Engine();

  void update(const void* bytes, std::size_t length);
  // The digest of everything since the start; the engine starts over afterwards.
  Digest finish();

 private:
  void* state_;
};

}  // namespace brackwen::platform
