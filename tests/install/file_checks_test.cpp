/*
 * Checks the digest and size tests applied to a package and to the files of a release, using small
 * files in a temporary directory. A single file is hashed first, then compared with what a package
 * states, and finally a list is walked in order. Two kinds of bad outcome are kept apart: for the
 * comparisons, a file that is missing or differs is an ordinary negative answer, while an empty
 * list or a path leading out of the directory is an error.
 */
#include "install/stage/file_checks.h"

#include <gtest/gtest.h>

#include "support/system_error_texts.h"
#include "support/temp_dir.h"

namespace brackwen::install {
namespace {

using manifest::ReleaseFile;
using testing::TempDir;

// SHA-256 of no bytes and of the three bytes "abc", in the lowercase form that the comparisons
// expect.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Sha256File, DigestsAsLowercaseHex) {
  TempDir dir;
  testing::write_file(dir / "empty", "");
  testing::write_file(dir / "abc", "abc");
  // Larger than one read buffer, so the streaming loop runs more than once.
  testing::write_file(dir / "big", std::string(200000, 'a'));
  EXPECT_EQ(*sha256_file(dir / "empty"), kEmptyDigest);
  EXPECT_EQ(*sha256_file(dir / "abc"), kAbcDigest);
  EXPECT_EQ(*sha256_file(dir / "big"), "2287d207f24a941ff3b56c04c8a25ad56b63e3023207b3bb5b4ac0c9869d74be");
  auto missing = sha256_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not open file for SHA256: " + testing::missing_file_text());
  auto directory = sha256_file(dir.path());
  ASSERT_FALSE(directory);
#ifdef _WIN32
  // Windows does not open a directory as a file at all.
  EXPECT_EQ(directory.error().rfind("Could not open file for SHA256: ", 0), 0u) << directory.error();
#else
  // Here the open succeeds and the read fails, which is why the message names reading.
  EXPECT_EQ(directory.error(), "Could not read file for SHA256: Is a directory");
#endif
}

TEST(PackageMatches, SizeBeforeDigestAndExactText) {
  TempDir dir;
  testing::write_file(dir / "pkg.zip", "abc");
  std::filesystem::create_directories(dir / "folder");
#ifndef _WIN32
  // Windows lets only privileged users make links (and Wine none).
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
#endif
  manifest::ReleasePackage package;
  package.sha256 = kAbcDigest;
  // An unset size leaves the digest to decide alone. A set one must match too, so the 3-byte
  // pkg.zip fails against 4 despite the right digest.
  struct Case {
    const char* name;
    std::string file;
    std::optional<uint64_t> size;
    std::string sha256;
    bool matches;
  };
  // The same digest value in capitals: the comparison is of text, so it must not match.
  std::string upper = kAbcDigest;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const std::vector<Case> cases = {
      {"size and digest", "pkg.zip", 3, kAbcDigest, true},
      {"digest alone", "pkg.zip", std::nullopt, kAbcDigest, true},
      {"other size", "pkg.zip", 4, kAbcDigest, false},
      {"upper-case digest", "pkg.zip", 3, upper, false},
      {"placeholder", "pkg.zip", 0, "BUILD_REQUIRED", false},
      {"missing", "none.zip", 3, kAbcDigest, false},
      {"directory", "folder", std::nullopt, kAbcDigest, false},
#ifndef _WIN32
      {"dangling link", "dangling", std::nullopt, kAbcDigest, false},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    package.size = c.size;
    package.sha256 = c.sha256;
    auto matches = package_matches(dir / c.file, package);
    // Even the missing file, the folder and the dangling link must give an answer, false, instead
    // of an error.
    ASSERT_TRUE(matches) << matches.error();
    EXPECT_EQ(*matches, c.matches);
  }
}

TEST(VerifyFiles, StopsAtTheFirstFailingEntry) {
  TempDir dir;
  testing::write_file(dir / "a.txt", "abc");
  testing::write_file(dir / "sub/empty", "");
  std::filesystem::create_directories(dir / "folder");
  // count is the number of entries that passed before the walk ended. It counts entries, not
  // distinct files: a.txt listed twice and sub/empty once make 3.
  struct Case {
    const char* name;
    std::vector<ReleaseFile> files;
    bool verified;
    uint64_t count;
  };
  // In the row with "gone", a.txt passes, gone ends the walk at 1, and "../x" is not reached; it
  // would have turned the result into an error. A size of 0 is a real requirement, unlike an unset
  // one.
  const Case cases[] = {
      {"all present", {{"a.txt", 3, kAbcDigest}, {"sub\\empty", 0, kEmptyDigest}, {"./a.txt", std::nullopt, kAbcDigest}}, true, 3},
      {"size differs", {{"a.txt", 3, kAbcDigest}, {"a.txt", 2, kAbcDigest}}, false, 1},
      {"digest differs", {{"a.txt", 3, kEmptyDigest}}, false, 0},
      {"size zero needs an empty file", {{"a.txt", 0, kAbcDigest}}, false, 0},
      {"missing stops before later entries", {{"a.txt", 3, kAbcDigest}, {"gone", 1, kAbcDigest}, {"../x", 1, "x"}}, false, 1},
      {"directory counts as missing", {{"folder", std::nullopt, kEmptyDigest}}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = verify_files(dir.path(), c.files);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->verified, c.verified);
    EXPECT_EQ(result->verified_files, c.count);
  }
}

TEST(VerifyFiles, ErrorsEndTheCheck) {
  TempDir dir;
  // An empty list must not pass as verified, although no entry in it fails.
  auto empty = verify_files(dir.path(), {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Release package file manifest is empty.");
  auto escape = verify_files(dir.path(), {{"../x", 1, "x"}});
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error(), "Unsafe path: ../x");
  auto rooted = verify_files(dir.path(), {{"/etc/passwd", std::nullopt, "x"}});
  ASSERT_FALSE(rooted);
  EXPECT_EQ(rooted.error(), "Unsafe absolute path: /etc/passwd");

  // A package without a list is refused, but a list that is present and empty passes here; it is
  // verify_files that turns that one down.
  manifest::ReleasePackage package;
  auto absent = release_files(package);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), "Release package file manifest is empty.");
  package.files = std::vector<ReleaseFile>{};
  EXPECT_TRUE(release_files(package));
}

}  // namespace
}  // namespace brackwen::install
