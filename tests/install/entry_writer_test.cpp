/*
 * Exercises how package entries reach the stage: which ones a list of release files admits, how
 * one is copied to disk, and how a ledger records the outcome. Archives are built in memory from
 * literal entries, so an index into such a vector is also the index into the archive. The list
 * feeds the ledger, the writer works against the ledger, and a digester, where given, reports back
 * to it what was written. A file is claimed first, then written or placed, and a digest reported
 * before the write has ended is dropped.
 */
#include "install/stage/entry_writer.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install/install_fixture.h"
#include "zip/zip_reader.h"
#include "zip/zip_source.h"

namespace brackwen::install {
namespace {

using namespace brackwen::install::testing;
using brackwen::testing::read_file;

zip::ZipArchive archive_of(const std::vector<PackageEntry>& entries) {
  auto archive = zip::ZipArchive::read(zip::memory_zip_source(build_zip(entries)));
  EXPECT_TRUE(archive) << archive.error();
  return std::move(*archive);
}

// The first two paths name one file once "./" is dropped, so its limit is the larger of 10 and 30.
// For b.bin the listing without a size wins over the 5 and lifts the limit to UINT64_MAX. That
// differs from no value, which means the path is not listed.
TEST(ListedFiles, AllowsTheLargestListedSizeAndNoBoundWhenOneListingHasNone) {
  const std::vector<manifest::ReleaseFile> files = {
      {"a.bin", 10, "x"}, {"./a.bin", 30, "y"}, {"b.bin", std::nullopt, "z"}, {"b.bin", 5, "w"}};
  const ListedFiles listed(&files);
  EXPECT_EQ(listed.allowed_size("a.bin"), 30u);
  EXPECT_EQ(listed.allowed_size("b.bin"), UINT64_MAX);
  EXPECT_EQ(listed.allowed_size("c.bin"), std::nullopt);
  // A digest is wanted only where some listing could match the size: 10 fits the first listing of
  // a.bin, 20 fits neither 10 nor 30, and 1234 fits b.bin through its listing without a size.
  EXPECT_TRUE(listed.wants_digest("a.bin", 10));
  EXPECT_FALSE(listed.wants_digest("a.bin", 20));
  EXPECT_TRUE(listed.wants_digest("b.bin", 1234));
  EXPECT_EQ(ListedFiles(nullptr).allowed_size("a.bin"), std::nullopt);
}

// What may reach the stage before the package's digest has passed, and after.
TEST(EntryWriter, AdmitsOnlyWhatTheListAllowsUntilThePackageIsVouchedFor) {
  const std::vector<PackageEntry> entries = {
      {"data/", ""},
      {"data/listed.bin", "12345678"},
      {"data/larger.bin", "123456789"},
      {"data/unlisted.bin", "1"},
      {"../escape.bin", "1"},
  };
  // larger.bin is listed with 8 bytes while its entry holds 9. ../escape.bin is listed with its
  // right size, so only its path can be the ground for refusing it.
  const std::vector<manifest::ReleaseFile> files = {
      {"data/listed.bin", 8, ""}, {"data/larger.bin", 8, ""}, {"../escape.bin", 1, ""}};
  StageLedger ledger(&files);
  TempDir dir;
  const EntryWriter writer(dir.path() / "stage", ledger);
  const auto archive = archive_of(entries);
  // No refusal text means the entry must be admitted. Entries 2 and 3 appear under both trust
  // levels to show that Whole lifts the size and listing limits, while entry 4 is refused even
  // then.
  const struct {
    size_t entry;
    PackageTrust trust;
    std::optional<std::string> refusal;
  } cases[] = {
      {0, PackageTrust::ListedOnly, std::nullopt},
      {1, PackageTrust::ListedOnly, std::nullopt},
      {2, PackageTrust::ListedOnly, kEntryNotAllowed},
      {2, PackageTrust::Whole, std::nullopt},
      {3, PackageTrust::ListedOnly, kEntryNotAllowed},
      {3, PackageTrust::Whole, std::nullopt},
      {4, PackageTrust::Whole, "Unsafe path: ../escape.bin"},
  };
  for (const auto& c : cases) {
    const auto& entry = archive.entries()[c.entry];
    SCOPED_TRACE(entry.name + (c.trust == PackageTrust::Whole ? ", verified" : ", unverified"));
    const auto admitted = writer.admit(entry, c.trust);
    if (c.refusal) {
      ASSERT_FALSE(admitted);
      EXPECT_EQ(admitted.error(), *c.refusal);
    } else {
      EXPECT_TRUE(admitted) << admitted.error();
    }
  }
}

TEST(EntryWriter, WritesTheFileRecordsItAndHandsItToTheDigester) {
  const std::vector<PackageEntry> entries = {{"bin/game", varied_text(300000, 1), 0100755}};
  const auto files = release_files_of(entries);
  StageLedger ledger(&files);
  TempDir dir;
  StagedDigester digester(ledger);
  ASSERT_TRUE(digester.start());
  EntryWriter writer(dir.path() / "stage", ledger, &digester);
  const auto archive = archive_of(entries);
  ASSERT_TRUE(ledger.claim("bin/game", EntryOrigin{archive.entries()[0], {}}));
  auto reader = archive.open_entry(0);
  ASSERT_TRUE(reader);
  uint64_t heard = 0;
  // heard keeps only the last length passed to the callback, which has to be the full 300000
  // bytes.
  const auto written = writer.unpack(archive.entries()[0], *reader, PackageTrust::ListedOnly,
                                     [&](uint64_t length, size_t) -> Status {
                                       heard = length;
                                       return {};
                                     });
  ASSERT_TRUE(written) << written.error();
  // The digester has to finish before the ledger's digests are read, or the one for this file
  // might not be there yet.
  digester.finish();
  EXPECT_EQ(*written, entries[0].data.size());
  EXPECT_EQ(heard, entries[0].data.size());
  EXPECT_EQ(read_file(dir.path() / "stage/bin/game"), entries[0].data);
  EXPECT_EQ(ledger.state("bin/game"), StageLedger::State::Written);
  EXPECT_EQ(ledger.bytes_in_stage(), entries[0].data.size());
  EXPECT_EQ(ledger.digests().at("bin/game"), (FileDigest{files[0].sha256, entries[0].data.size()}));
}

// Which pass may write a file, and which reading of it the check may trust.
TEST(StageLedger, OnePassHoldsAFileAndOnlyAReadingOfItAsLastWrittenCounts) {
  const std::vector<manifest::ReleaseFile> files = {{"a.bin", 4, "x"}, {"b.bin", 4, "y"}};
  StageLedger ledger(&files);
  zip::ZipEntry entry;
  entry.name = "a.bin";
  const EntryOrigin origin{entry, {}};
  // The predicate decides whether a file already written may stay; these two force either answer.
  const auto keeps_all = [](const StageLedger::StagedFile&) { return true; };
  const auto keeps_none = [](const StageLedger::StagedFile&) { return false; };

  EXPECT_FALSE(ledger.claim("unlisted.bin", origin));
  EXPECT_EQ(ledger.take("unlisted.bin", origin, keeps_all), StageLedger::Take::Unlisted);
  ASSERT_TRUE(ledger.claim("a.bin", origin));
  EXPECT_FALSE(ledger.claim("a.bin", origin)) << "held by the first pass";
  EXPECT_EQ(ledger.take("a.bin", origin, keeps_all), StageLedger::Take::Wait);
  ledger.digested("a.bin", {"early", 4});  // a reading of a file still being written
  // Only from here on is there a finished file, 4 bytes long. The early digest is not saved up for
  // this moment, so the count is still 0.
  ledger.written("a.bin", 4);
  EXPECT_EQ(ledger.digests().count("a.bin"), 0u);
  ledger.digested("a.bin", {"short", 3});  // a reading of a shorter file once there
  EXPECT_EQ(ledger.digests().count("a.bin"), 0u);
  ledger.digested("a.bin", {"whole", 4});
  EXPECT_EQ(ledger.digests().at("a.bin").sha256, "whole");
  EXPECT_FALSE(ledger.claim("a.bin", origin)) << "written whole";
  EXPECT_EQ(ledger.take("a.bin", origin, keeps_all), StageLedger::Take::Keep);
  // Written again: the earlier reading no longer counts.
  EXPECT_EQ(ledger.take("a.bin", origin, keeps_none), StageLedger::Take::Unpack);
  EXPECT_EQ(ledger.digests().count("a.bin"), 0u);
  // Giving up makes the file available again: keeps_all would keep a finished file, yet the answer
  // is Unpack.
  ledger.failed("a.bin");
  EXPECT_EQ(ledger.take("a.bin", origin, keeps_all), StageLedger::Take::Unpack) << "given up";

  ASSERT_TRUE(ledger.claim("b.bin", origin));
  // A placed file can bring its digest along, which then counts without a separate call to
  // digested.
  ledger.placed("b.bin", 4, FileDigest{"copied", 4});
  EXPECT_EQ(ledger.state("b.bin"), StageLedger::State::Placed);
  EXPECT_EQ(ledger.digests().at("b.bin").sha256, "copied");
  ledger.clear();
  EXPECT_EQ(ledger.state("b.bin"), StageLedger::State::Pending);
  EXPECT_TRUE(ledger.digests().empty());
}

// Whatever the reader gives, the copy never writes past its limit.
TEST(EntryWriter, TheCopyStopsAtItsLimit) {
  const std::vector<PackageEntry> entries = {{"big.bin", varied_text(1 << 20, 2)}};
  const auto archive = archive_of(entries);
  auto reader = archive.open_entry(0);
  ASSERT_TRUE(reader);
  TempDir dir;
  auto file = platform::File::open_for_writing(dir.path() / "big.bin",
                                               platform::ExistingContent::Truncate);
  ASSERT_TRUE(file);
  std::vector<char> buffer(kEntryCopyChunk);
  // The entry unpacks to 1048576 bytes against a limit of 300000, so the copy must fail part-way.
  // The check on the file is an upper bound, not an exact size.
  const auto copied = copy_entry_bytes(*reader, *file, buffer, 300000,
                                       [](std::string_view, uint64_t) -> Status { return {}; });
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), kEntryNotAllowed);
  ASSERT_TRUE(file->close());
  EXPECT_LE(read_file(dir.path() / "big.bin").size(), 300000u);
}

}  // namespace
}  // namespace brackwen::install
