/*
 * Checks that a digest built while a file is still being written equals the SHA-256 of the
 * finished bytes, or is absent when it cannot cover them. Writer puts real bytes on disk and
 * announces them through the DownloadWatcher interface, which TrailingDigest takes in. Each case
 * then calls finish with the expected total length and compares the result with a hash computed
 * from memory. Every case uses a fresh digest and its own file name, so no state carries over.
 */
#include "install/io/trailing_digest.h"

#include <gtest/gtest.h>

#include "install/install_fixture.h"
#include "platform/file_io.h"
#include "support/temp_dir.h"

namespace brackwen::install {
namespace {

using brackwen::install::testing::sha256_hex;

// The bytes repeat every 251 positions, which does not divide the 16 KiB write size: the second
// piece starts 69 steps into the cycle, so a skipped or swapped piece changes the digest.
// Different seeds give different bytes at every position.
std::string pattern(size_t size, char seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 31 % 251);
  return bytes;
}

// Plays a download's writer: each body goes to the file in small writes, each announced.
class Writer {
 public:
  Writer(std::filesystem::path file, DownloadWatcher& watcher) : file_(std::move(file)), watcher_(watcher) {}

  // A nonzero offset appends and never seeks, so it must equal the file's current size. A failed
  // ASSERT leaves this function but not the calling test.
  void body(std::string_view bytes, uint64_t offset) {
    auto opened = platform::File::open_for_writing(
        file_, offset == 0 ? platform::ExistingContent::Truncate : platform::ExistingContent::Append);
    ASSERT_TRUE(opened) << opened.error();
    watcher_.body_begins(file_, offset, 0);
    // Counts the whole file, not this body: resuming at 1,700,000 first announces 1,716,384.
    uint64_t length = offset;
    for (size_t at = 0; at < bytes.size(); at += 16 * 1024) {
      const auto piece = bytes.substr(at, 16 * 1024);
      ASSERT_TRUE(opened->write_all(piece));
      length += piece.size();
      watcher_.wrote(length);
    }
    ASSERT_TRUE(opened->close());
  }

 private:
  std::filesystem::path file_;
  DownloadWatcher& watcher_;
};

TEST(TrailingDigest, DigestsWhatTheFileHoldsAcrossRestartsAndResumes) {
  brackwen::testing::TempDir dir;
  const auto first = pattern(2'500'000, 'a');
  const auto second = pattern(1'700'000, 'k');
  const auto rest = pattern(900'000, 'q');

  {
    SCOPED_TRACE("one body");
    TrailingDigest digest;
    Writer writer(dir / "one", digest);
    writer.body(first, 0);
    EXPECT_EQ(digest.finish(first.size()), sha256_hex(first));
  }
  {
    SCOPED_TRACE("a body that starts over replaces what was read");
    TrailingDigest digest;
    Writer writer(dir / "restarted", digest);
    writer.body(first, 0);
    writer.body(second, 0);
    // A read that met the truncation before the new body was announced gives up: nothing, which
    // sends the install back to reading the file. Never the digest of the first body.
    const auto restarted = digest.finish(second.size());
    if (restarted) {
      EXPECT_EQ(*restarted, sha256_hex(second));
    }
  }
  {
    SCOPED_TRACE("a resumed body continues the file");
    TrailingDigest digest;
    Writer writer(dir / "resumed", digest);
    writer.body(second, 0);
    writer.body(rest, second.size());
    EXPECT_EQ(digest.finish(second.size() + rest.size()), sha256_hex(second + rest));
  }
  {
    SCOPED_TRACE("a file left by an earlier run is read from its start");
    brackwen::testing::write_file(dir / "earlier", second);
    TrailingDigest digest;
    Writer writer(dir / "earlier", digest);
    // The first 1,700,000 bytes were never announced to this digest, yet the result must include
    // them.
    writer.body(rest, second.size());
    EXPECT_EQ(digest.finish(second.size() + rest.size()), sha256_hex(second + rest));
  }
}

TEST(TrailingDigest, GivesNothingWhenItCannotVouchForTheWholeFile) {
  brackwen::testing::TempDir dir;
  const auto bytes = pattern(1'200'000, 'c');
  {
    SCOPED_TRACE("the download says the file is longer than what was written");
    TrailingDigest digest;
    Writer writer(dir / "short", digest);
    writer.body(bytes, 0);
    EXPECT_EQ(digest.finish(bytes.size() + 1), std::nullopt);
  }
  {
    SCOPED_TRACE("the file vanished before it could be read");
    TrailingDigest digest;
    // Called directly because Writer would create the file.
    digest.body_begins(dir / "missing", 0, 0);
    digest.wrote(10);
    EXPECT_EQ(digest.finish(10), std::nullopt);
  }
  {
    SCOPED_TRACE("no body ever began");
    TrailingDigest digest;
    EXPECT_EQ(digest.finish(0), std::nullopt);
  }
}

}  // namespace
}  // namespace brackwen::install
