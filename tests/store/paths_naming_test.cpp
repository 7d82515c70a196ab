/*
 * Checks how manifest texts become single file or directory names, including the fallback name
 * used when a URL or package gives none.
 */
#include <gtest/gtest.h>

#include "store/paths.h"

// Names the launcher forms from manifest texts: the same on every system.
namespace brackwen::store {
namespace {

// Letters, digits, dots and hyphens survive, while spaces, slashes, backslashes and colons each
// become "_". A query is cut at "?" together with whatever follows, but "#" alone stays in the
// name. Surrounding blanks are trimmed, including the three-byte ideographic space. An empty
// package name takes the fallback and does not consult the URL.
TEST(Naming, SanitizeUrlPackageAndVersionNames) {
  EXPECT_EQ(sanitize_name("Brackwen Setup 1.0.exe"), "Brackwen_Setup_1.0.exe");
  EXPECT_EQ(sanitize_name("a/b\\c:d"), "a_b_c_d");
  EXPECT_EQ(sanitize_name("caf\xC3\xA9-\xF0\x9F\x8E\xAE"), "caf_-_");  // one "_" per character
  EXPECT_EQ(sanitize_name(""), "");

  EXPECT_EQ(url_file_name("https://h/a/b/pkg.zip?sig=1#f"), "pkg.zip");
  EXPECT_EQ(url_file_name("https://h/a/"), "brackwen-package.zip");
  EXPECT_EQ(url_file_name("  plain.zip \xE3\x80\x80"), "plain.zip");
  EXPECT_EQ(url_file_name("https://h/a/b#frag"), "b#frag");

  EXPECT_EQ(package_file_name(std::string(""), "https://h/x.zip"), "brackwen-package.zip");
  EXPECT_EQ(package_file_name(std::string("Brackwen Setup 1.0.exe"), "u"), "Brackwen_Setup_1.0.exe");
  EXPECT_EQ(package_file_name(std::nullopt, "https://h/pkg/client.zip?token=x"), "client.zip");
  EXPECT_EQ(package_file_name(std::nullopt, "https://h/pkg/"), "brackwen-package.zip");

  EXPECT_EQ(version_dir_name("0.4.77-alpha"), "0.4.77-alpha");
  EXPECT_EQ(version_dir_name("1.0 beta/2"), "1.0_beta_2");
}

TEST(Naming, TimedNamesCarryTheMillisecond) {
  auto staging = staging_name("1.0");
  ASSERT_TRUE(staging);
  EXPECT_EQ(staging->rfind("1.0-", 0), 0u);
  // "1.0-" plus 13 digits makes 17 characters, so a time in whole seconds, with 10 digits, would
  // be too short.
  EXPECT_GT(staging->size(), std::string("1.0-1700000000000").size() - 1);
}

}  // namespace
}  // namespace brackwen::store
