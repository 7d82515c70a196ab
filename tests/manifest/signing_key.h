#pragma once

#include <utility>

#include <gtest/gtest.h>

#include "manifest/manifest_signing.h"

namespace brackwen::testing {

// A fresh signing key for one test, so that no private key lives in the repository.
inline manifest::ManifestSigningKey new_signing_key() {
  auto key = manifest::ManifestSigningKey::generate();
  EXPECT_TRUE(key) << key.error();
  return std::move(*key);
}

}  // namespace brackwen::testing
