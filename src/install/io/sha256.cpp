/*
 * Feeds bytes to the platform's SHA-256 engine and spells the result in hex, keeping the engine's
 * type out of the header.
 */
#include "install/io/sha256.h"

#include "platform/sha256_engine.h"

namespace brackwen::install {

struct Sha256::Context {
  platform::Sha256Engine engine;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {}
// Defaulted here because unique_ptr needs the complete Context to delete it; a moved-from object
// has no context left to use.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { context_->engine.update(bytes.data(), bytes.size()); }

std::string Sha256::finish_hex() {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto digest = context_->engine.finish();
  std::string text;
  text.reserve(digest.size() * 2);
  for (const unsigned char byte : digest) {
    // High half first: 0xA7 becomes "a7".
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

}  // namespace brackwen::install
