#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace brackwen::install {

// SHA-256 fed piece by piece, so that a file is digested in the same pass that reads it for
// something else (packing, unpacking) or in one streaming pass of its own.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::string_view bytes);

  // The digest as 64 lowercase hexadecimal digits; the object starts over afterwards.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace brackwen::install
