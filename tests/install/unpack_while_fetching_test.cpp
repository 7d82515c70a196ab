#include "install/stage/unpack_while_fetching.h"

#include <chrono>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "install/install_fixture.h"

namespace brackwen::install {
namespace {

using namespace brackwen::install::testing;
using namespace std::chrono_literals;
using brackwen::testing::read_file;
using brackwen::testing::write_file;

const std::vector<PackageEntry> kEntries = {
    {"bin/game", "#!/bin/sh\necho game\n", 0100755},
    {"data/a.bin", varied_text(600000, 1)},
    {"data/b.bin", varied_text(150000, 2), std::nullopt, true},
    {"data/deep/c.txt", "c"},
};

bool eventually_holds(const std::filesystem::path& file, const std::string& content) {
  for (int i = 0; i < 1000; ++i) {
    std::error_code error;
    if (std::filesystem::file_size(file, error) == content.size() && !error && read_file(file) == content) {
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The entries whose files the ledger shows as anything but pending.
std::set<size_t> touched(const StageLedger& ledger) {
  std::set<size_t> named;
  for (size_t index = 0; index < kEntries.size(); ++index) {
    if (ledger.state(kEntries[index].name) != StageLedger::State::Pending) named.insert(index);
  }
  return named;
}

class UnpackWhileFetchingTest : public ::testing::Test {
 protected:
  void SetUp() override { write_file(dir_.path() / "package.zip", build_zip(kEntries)); }
  std::filesystem::path stage() const { return dir_.path() / "stage"; }

  TempDir dir_;
  PackageFile package_{dir_.path() / "package.zip"};
  std::vector<manifest::ReleaseFile> listed_ = release_files_of(kEntries);
  StageLedger ledger_{&listed_};
};

TEST_F(UnpackWhileFetchingTest, UnpacksTheEntriesThatArrivedAndRecordsAndDigestsWhatItWrote) {
  UnpackWhileFetching pass(package_, stage(), ledger_);
  pass.arrived(1);
  ASSERT_TRUE(pass.start());
  pass.arrived(3);
  // Taken in arrival order, so a.bin is whole once c.txt is.
  ASSERT_TRUE(eventually_holds(stage() / "data/deep/c.txt", "c"));
  pass.finish();

  EXPECT_EQ(touched(ledger_), (std::set<size_t>{1, 3}));
  EXPECT_EQ(ledger_.state("data/a.bin"), StageLedger::State::Written);
  EXPECT_EQ(read_file(stage() / "data/a.bin"), kEntries[1].data);
  const auto digests = ledger_.digests();
  EXPECT_EQ(digests.at("data/a.bin"), (FileDigest{sha256_hex(kEntries[1].data), kEntries[1].data.size()}));
  EXPECT_EQ(digests.at("data/deep/c.txt"), (FileDigest{sha256_hex("c"), 1}));
  // What never arrived is never written.
  EXPECT_FALSE(std::filesystem::exists(stage() / "bin/game"));
  EXPECT_FALSE(std::filesystem::exists(stage() / "data/b.bin"));
}

TEST_F(UnpackWhileFetchingTest, AfterStopTakingItClaimsNothingMore) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove_all(stage());
    ledger_.clear();
    UnpackWhileFetching pass(package_, stage(), ledger_);
    ASSERT_TRUE(pass.start());
    for (size_t index = 0; index < kEntries.size(); ++index) pass.arrived(index);
    pass.stop_taking();
    const auto named = touched(ledger_);
    pass.finish();
    EXPECT_EQ(touched(ledger_), named);
    for (size_t index = 0; index < kEntries.size(); ++index) {
      if (named.count(index) == 0) {
        EXPECT_FALSE(std::filesystem::exists(stage() / kEntries[index].name)) << kEntries[index].name;
      }
    }
  }
}

// A fetched entry whose bytes fail the reader's check is recorded as failed, so that the
// unpacking after the fetch does it again and reports the failure.
TEST_F(UnpackWhileFetchingTest, AnEntryThatFailsItsCheckIsRecordedAsFailed) {
  std::string zip = build_zip(kEntries);
  // b.bin is stored: its data are the file's bytes, and changing one breaks its CRC-32.
  const std::string needle = kEntries[2].data.substr(0, 64);
  const size_t data = zip.find(needle);
  corrupt_first(zip, needle);
  write_file(dir_.path() / "package.zip", zip);
  UnpackWhileFetching pass(package_, stage(), ledger_);
  ASSERT_TRUE(pass.start());
  pass.arrived(2);
  pass.arrived(3);
  // Every byte is written before the reader compares the CRC-32 at the end of the entry.
  ASSERT_TRUE(eventually_holds(stage() / "data/b.bin", zip.substr(data, kEntries[2].data.size())));
  std::this_thread::sleep_for(100ms);
  pass.finish();
  EXPECT_EQ(ledger_.state("data/b.bin"), StageLedger::State::Failed);
  EXPECT_EQ(ledger_.state("data/deep/c.txt"), StageLedger::State::Pending) << "nothing after it";
  EXPECT_EQ(ledger_.digests().count("data/b.bin"), 0u);
  EXPECT_FALSE(std::filesystem::exists(stage() / "data/deep/c.txt"));
}

}  // namespace
}  // namespace brackwen::install
