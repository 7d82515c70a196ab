/*
 * Checks how version texts are reduced to lists of numbers and how those lists decide which
 * version is newer.
 */
#include "store/version_order.h"

#include <gtest/gtest.h>

namespace brackwen::store {
namespace {

// Letters only separate numbers. A run too large for 64 bits is dropped, so the middle part
// vanishes and 1, 3 remain, while the largest 64-bit value is kept.
TEST(VersionOrder, NumbersAreSplitAtEveryNonDigit) {
  EXPECT_EQ(version_numbers("0.4.77-alpha.2"), (std::vector<uint64_t>{0, 4, 77, 2}));
  EXPECT_EQ(version_numbers("V2"), (std::vector<uint64_t>{2}));
  EXPECT_EQ(version_numbers("beta"), (std::vector<uint64_t>{}));
  EXPECT_EQ(version_numbers("1.99999999999999999999.3"), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(version_numbers("18446744073709551615"), (std::vector<uint64_t>{18446744073709551615u}));
}

TEST(VersionOrder, IsNewerVersion) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  const Case cases[] = {
      {"0.3.2", "0.3.1", true},       {"0.3.1-hotfix", "0.3.1", false}, {"0.3.01", "0.3.1", false},
      {"1", "0.3.1", true},           {"0.3", "0.3.1", false},          {"1.10", "1.9", true},
      {"1.2.0-beta", "1.2.0", false}, {"1.2.0", "1.2.0-beta", false},   {"0.3.1.0", "0.3.1", false},
      {"0.4.77-alpha.2", "0.4.77-alpha", true}, {"V2", "2", false},     {"none", "0", false},
      {"0.3.0", "0.3.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(is_newer_version(c.a, c.b), c.newer);
  }
}

}  // namespace
}  // namespace brackwen::store
