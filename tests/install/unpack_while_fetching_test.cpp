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

std::set<size_t> named_by(const UnpackWhileFetching::Taken& taken) {
  std::set<size_t> named(taken.finished.begin(), taken.finished.end());
  if (taken.in_hand) named.insert(*taken.in_hand);
  return named;
}

class UnpackWhileFetchingTest : public ::testing::Test {
 protected:
  void SetUp() override { write_file(dir_.path() / "package.zip", build_zip(kEntries)); }
  std::filesystem::path stage() const { return dir_.path() / "stage"; }

  TempDir dir_;
  PackageFile package_{dir_.path() / "package.zip"};
  std::vector<manifest::ReleaseFile> listed_ = release_files_of(kEntries);
};

TEST_F(UnpackWhileFetchingTest, UnpacksTheEntriesThatArrivedAndNamesAndDigestsWhatItFinished) {
  UnpackWhileFetching pass(package_, stage(), &listed_);
  pass.arrived(1);
  ASSERT_TRUE(pass.start());
  pass.arrived(3);
  // Taken in arrival order, so a.bin is whole once c.txt is.
  ASSERT_TRUE(eventually_holds(stage() / "data/deep/c.txt", "c"));
  const auto taken = pass.stop_taking();
  const auto settled = pass.settle();

  EXPECT_EQ(named_by(taken), (std::set<size_t>{1, 3}));
  EXPECT_EQ(settled.in_hand_finished, taken.in_hand.has_value());
  EXPECT_EQ(read_file(stage() / "data/a.bin"), kEntries[1].data);
  EXPECT_EQ(settled.digests.at("data/a.bin"),
            (FileDigest{sha256_hex(kEntries[1].data), kEntries[1].data.size()}));
  EXPECT_EQ(settled.digests.at("data/deep/c.txt"), (FileDigest{sha256_hex("c"), 1}));
  // What never arrived is never written.
  EXPECT_FALSE(std::filesystem::exists(stage() / "bin/game"));
  EXPECT_FALSE(std::filesystem::exists(stage() / "data/b.bin"));
}

TEST_F(UnpackWhileFetchingTest, AfterStopTakingItBeginsNoEntryItsAnswerDidNotName) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove_all(stage());
    UnpackWhileFetching pass(package_, stage(), &listed_);
    ASSERT_TRUE(pass.start());
    for (size_t index = 0; index < kEntries.size(); ++index) pass.arrived(index);
    const auto named = named_by(pass.stop_taking());
    (void)pass.settle();
    for (size_t index = 0; index < kEntries.size(); ++index) {
      if (named.count(index) == 0) {
        EXPECT_FALSE(std::filesystem::exists(stage() / kEntries[index].name)) << kEntries[index].name;
      }
    }
  }
}

// A fetched entry whose bytes fail the reader's check is not taken as unpacked, so that the
// unpacking after the fetch does it again and reports the failure.
TEST_F(UnpackWhileFetchingTest, AnEntryThatFailsItsCheckIsNotTakenAsFinished) {
  std::string zip = build_zip(kEntries);
  // b.bin is stored: its data are the file's bytes, and changing one breaks its CRC-32.
  const std::string needle = kEntries[2].data.substr(0, 64);
  const size_t data = zip.find(needle);
  corrupt_first(zip, needle);
  write_file(dir_.path() / "package.zip", zip);
  UnpackWhileFetching pass(package_, stage(), &listed_);
  ASSERT_TRUE(pass.start());
  pass.arrived(2);
  pass.arrived(3);
  // Every byte is written before the reader compares the CRC-32 at the end of the entry.
  ASSERT_TRUE(eventually_holds(stage() / "data/b.bin", zip.substr(data, kEntries[2].data.size())));
  std::this_thread::sleep_for(100ms);
  const auto taken = pass.stop_taking();
  const auto settled = pass.settle();
  EXPECT_EQ(named_by(taken), std::set<size_t>{}) << "neither the failed entry nor one after it";
  EXPECT_FALSE(settled.in_hand_finished);
  EXPECT_EQ(settled.digests.count("data/b.bin"), 0u);
  EXPECT_FALSE(std::filesystem::exists(stage() / "data/deep/c.txt"));
}

}  // namespace
}  // namespace brackwen::install
