#include "install/stage/streaming_unpack.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "install/flaky_server.h"
#include "install/install.h"
#include "install/install_fixture.h"
#include "install/no_waits.h"
#include "install/source/download.h"
#include "platform/file_io.h"
#include "zip/crc32.h"

namespace brackwen::install {
namespace {

using namespace brackwen::install::testing;
using namespace std::chrono_literals;
using brackwen::testing::read_file;
using brackwen::testing::write_file;

const std::vector<PackageEntry> kEntries = {
    {"bin/", ""},
    {"bin/game", "#!/bin/sh\necho game\n"},
    {"data/big.bin", varied_text(300000, 1)},
    {"data/stored.bin", varied_text(70000, 2), std::nullopt, true},
    {"data/deep/small.txt", "small"},
};
const std::vector<manifest::ReleaseFile> kListed = release_files_of(kEntries);

uint32_t le32_at(const std::string& zip, size_t at) {
  uint32_t value = 0;
  std::memcpy(&value, zip.data() + at, 4);
  return value;
}

void put_le32(std::string& zip, size_t at, uint32_t value) { std::memcpy(zip.data() + at, &value, 4); }

size_t central_directory_offset(const std::string& zip) { return le32_at(zip, zip.size() - 22 + 16); }

// Where the local header of the entry named `name` starts.
size_t local_header_of(const std::string& zip, std::string_view name) {
  for (size_t at = zip.find("PK\x03\x04"); at != std::string::npos; at = zip.find("PK\x03\x04", at + 1)) {
    if (zip.compare(at + 30, name.size(), name) == 0) return at;
  }
  throw std::runtime_error("no local header for " + std::string(name));
}

// An archive whose first local entry the central directory does not list: `zip` with the local
// header and data of `hidden` put in front, the directory's offsets moved along.
std::string with_hidden_entry(const std::string& zip, const PackageEntry& hidden) {
  const std::string alone = build_zip({hidden});
  const std::string blob = alone.substr(0, central_directory_offset(alone));
  std::string out = blob + zip;
  const size_t directory = central_directory_offset(zip) + blob.size();
  for (size_t at = directory; le32_at(out, at) == 0x02014b50;) {
    put_le32(out, at + 42, le32_at(out, at + 42) + static_cast<uint32_t>(blob.size()));
    at += 46 + (static_cast<unsigned char>(out[at + 28]) | static_cast<unsigned char>(out[at + 29]) << 8) +
          (static_cast<unsigned char>(out[at + 30]) | static_cast<unsigned char>(out[at + 31]) << 8) +
          (static_cast<unsigned char>(out[at + 32]) | static_cast<unsigned char>(out[at + 33]) << 8);
  }
  put_le32(out, out.size() - 22 + 16, static_cast<uint32_t>(directory));
  return out;
}

// Ways to make a local header tell another story than the central directory while its own data
// still checks out, so that only the comparison with the directory can catch it.
enum class Disagreement { Name, Size, Crc };

// `stored.bin` altered in its local header only (a stored entry, so its bytes are the data).
std::string disagreeing(Disagreement kind) {
  std::string zip = build_zip(kEntries);
  const size_t header = local_header_of(zip, "data/stored.bin");
  const size_t data = header + 30 + std::strlen("data/stored.bin");
  const uint32_t size = le32_at(zip, header + 22);
  switch (kind) {
    case Disagreement::Name:
      zip[header + 30 + 5] = 'S';  // "data/Stored.bin"
      break;
    case Disagreement::Size:
      // One byte shorter, with the CRC-32 of the shorter data: a whole entry by itself.
      put_le32(zip, header + 18, size - 1);
      put_le32(zip, header + 22, size - 1);
      put_le32(zip, header + 14, zip::crc32_update(0, zip.data() + data, size - 1));
      break;
    case Disagreement::Crc:
      zip[data] = static_cast<char>(zip[data] ^ 0x01);
      put_le32(zip, header + 14, zip::crc32_update(0, zip.data() + data, size));
      break;
  }
  return zip;
}

// What a pass over a whole download left: the stage's ledger, and whether the package's
// directory vouches for it.
struct Streamed {
  std::unique_ptr<StageLedger> ledger;
  bool vouched = false;

  StageLedger::State state(const std::string& name) const { return ledger->state(name); }
};

// Appends `bytes` to the download's file in pieces, telling the pass of each, as a download does.
void deliver(StreamingUnpack& pass, const std::filesystem::path& data, std::string_view bytes,
             uint64_t offset, size_t piece = 10000) {
  auto file = platform::File::open_for_writing(
      data, offset == 0 ? platform::ExistingContent::Truncate : platform::ExistingContent::Append);
  ASSERT_TRUE(file) << file.error();
  pass.body_begins(data, offset, offset + bytes.size());
  for (size_t done = 0; done < bytes.size();) {
    const auto part = bytes.substr(done, piece);
    ASSERT_TRUE(file->write_all(part));
    done += part.size();
    pass.wrote(offset + done);
  }
}

bool vouched_by_download(const StageLedger& ledger, const std::filesystem::path& data) {
  auto archive = zip::open_zip_archive(data);
  return archive && directory_vouches_for_stage(ledger, *archive);
}

// Runs the pass over `zip` as a download would deliver it, and lets it unpack all it can.
// `listed` is the release's file list, which bounds what the pass may write; it must outlive the
// result.
Streamed stream_through(const TempDir& dir, const std::string& zip,
                        const std::vector<manifest::ReleaseFile>& listed = kListed) {
  const auto data = dir.path() / "package.zip.partial";
  Streamed result{std::make_unique<StageLedger>(&listed)};
  StreamingUnpack pass(dir.path() / "stage", *result.ledger);
  deliver(pass, data, zip, 0);
  pass.finish(StreamingUnpack::Rest::Unpack);
  result.vouched = vouched_by_download(*result.ledger, data);
  return result;
}

// The listed files the ledger shows as anything but pending.
std::set<std::string> touched(const StageLedger& ledger, const std::vector<manifest::ReleaseFile>& listed) {
  std::set<std::string> names;
  for (const auto& file : listed) {
    if (ledger.state(file.path) != StageLedger::State::Pending) names.insert(file.path);
  }
  return names;
}

TEST(StreamingUnpack, UnpacksEachEntryAsItArrivesAndTheDirectoryVouchesForIt) {
  TempDir dir;
  const std::string zip = build_zip(kEntries);
  const auto streamed = stream_through(dir, zip);
  EXPECT_TRUE(streamed.vouched);
  for (const auto& file : kListed) EXPECT_EQ(streamed.state(file.path), StageLedger::State::Written) << file.path;
  EXPECT_EQ(tree_contents(dir.path() / "stage"), contents_of(kEntries));
}

// The install trusts these digests in place of reading the files again, so each must be that
// of the file on disk: one read back behind its writer (large), the others once closed.
TEST(StreamingUnpack, DigestsEveryFileItWroteAsItStandsOnDisk) {
  TempDir dir;
  const std::vector<PackageEntry> entries = {
      {"large.bin", varied_text(17 << 20, 3), std::nullopt, true},
      {"medium.bin", varied_text(300000, 4)},
      {"small.txt", "small"},
  };
  const auto listed = release_files_of(entries);
  const auto streamed = stream_through(dir, build_zip(entries), listed);
  ASSERT_TRUE(streamed.vouched);
  const auto digests = streamed.ledger->digests();
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.name);
    const auto digest = digests.find(entry.name);
    ASSERT_NE(digest, digests.end());
    const auto on_disk = read_file(dir.path() / "stage" / entry.name);
    EXPECT_EQ(digest->second, (FileDigest{sha256_hex(on_disk), on_disk.size()}));
    EXPECT_EQ(digest->second.sha256, sha256_hex(entry.data));
  }
}

// Execute bits are recorded only in the directory, which the pass has not seen: the unpacking
// writes such an entry again, and keeps the others as the pass left them.
TEST(StreamingUnpack, EntriesWithExecuteBitsAreWrittenAgainByTheUnpacking) {
  TempDir dir;
  const std::vector<PackageEntry> entries = {{"tool", "tool", 0100755}, {"data", "data", 0100644}};
  const auto listed = release_files_of(entries);
  const auto streamed = stream_through(dir, build_zip(entries), listed);
  ASSERT_TRUE(streamed.vouched);
  const auto stage = dir.path() / "stage";
  // Marks of the files as the pass left them: a file written again loses its mark.
  write_file(stage / "tool", "TOOL");
  write_file(stage / "data", "DATA");
  KnownVerdict verified(/*verified=*/true);
  ASSERT_TRUE(extract_package(PackageFile(dir.path() / "package.zip.partial"), stage, *streamed.ledger,
                              verified));
  EXPECT_EQ(read_file(stage / "tool"), "tool");
#ifndef _WIN32
  EXPECT_NE(std::filesystem::status(stage / "tool").permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
#endif
  EXPECT_EQ(read_file(stage / "data"), "DATA");
}

// A data descriptor hides where its entry ends, so the pass stops there; what came before holds.
TEST(StreamingUnpack, StopsAtAnEntryWhoseSizesADataDescriptorHides) {
  TempDir dir;
  auto entries = kEntries;
  entries[3].data_descriptor = true;
  const auto streamed = stream_through(dir, build_zip(entries));
  ASSERT_TRUE(streamed.vouched);
  EXPECT_EQ(touched(*streamed.ledger, kListed), (std::set<std::string>{"bin/game", "data/big.bin"}));
}

// Anything the directory does not describe exactly means the stage cannot be vouched for.
TEST(StreamingUnpack, TheDirectoryRefusesAStageWithEntriesItDoesNotDescribe) {
  struct Case {
    const char* label;
    std::string zip;
  };
  const std::vector<Case> cases = {
      {"name", disagreeing(Disagreement::Name)},
      {"size", disagreeing(Disagreement::Size)},
      {"CRC-32", disagreeing(Disagreement::Crc)},
      {"entry the directory does not list", with_hidden_entry(build_zip(kEntries), {"hidden.txt", "hidden"})},
  };
  // The list names what the headers say, so that only the directory can tell.
  auto listed = kListed;
  listed.push_back({"data/Stored.bin", std::nullopt, ""});
  listed.push_back({"hidden.txt", std::nullopt, ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const auto streamed = stream_through(dir, c.zip, listed);
    ASSERT_TRUE(zip::open_zip_archive(dir.path() / "package.zip.partial"));
    EXPECT_FALSE(streamed.vouched);
  }
}

// A body that starts the file over makes every byte read so far suspect; one that continues
// where the file stopped does not.
TEST(StreamingUnpack, ARestartedDownloadVoidsThePassAndAResumedOneDoesNot) {
  const std::string zip = build_zip(kEntries);
  for (const bool resumed : {true, false}) {
    SCOPED_TRACE(resumed ? "resumed" : "restarted");
    TempDir dir;
    const auto data = dir.path() / "package.zip.partial";
    StageLedger ledger(&kListed);
    StreamingUnpack pass(dir.path() / "stage", ledger);
    const size_t half = zip.size() / 2;
    deliver(pass, data, std::string_view(zip).substr(0, half), 0);
    if (resumed) {
      deliver(pass, data, std::string_view(zip).substr(half), half);
    } else {
      deliver(pass, data, zip, 0);
    }
    pass.finish(StreamingUnpack::Rest::Unpack);
    EXPECT_EQ(vouched_by_download(ledger, data), resumed);
  }
}

// A download that continues an earlier command's file is not followed at all.
TEST(StreamingUnpack, ADownloadThatDoesNotStartAtTheFirstByteIsNotFollowed) {
  TempDir dir;
  const std::string zip = build_zip(kEntries);
  const auto data = dir.path() / "package.zip.partial";
  write_file(data, zip.substr(0, 100));
  StageLedger ledger(&kListed);
  StreamingUnpack pass(dir.path() / "stage", ledger);
  deliver(pass, data, std::string_view(zip).substr(100), 100);
  pass.finish(StreamingUnpack::Rest::Unpack);
  EXPECT_FALSE(ledger.holds_local_header_files());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "stage"));
}

// Once stop_taking has returned, the pass claims nothing more: it finishes at most the one
// entry it holds, so that the unpacking can take every other entry without meeting the pass in
// the stage.
TEST(StreamingUnpack, AfterStopTakingThePassClaimsNothingMore) {
  const std::string zip = build_zip(kEntries);
  for (size_t piece : {1000u, 100000u, 1000000u}) {
    SCOPED_TRACE(piece);
    TempDir dir;
    StageLedger ledger(&kListed);
    StreamingUnpack pass(dir.path() / "stage", ledger);
    deliver(pass, dir.path() / "package.zip.partial", zip, 0, piece);
    pass.stop_taking();
    const auto claimed = touched(ledger, kListed);
    pass.finish();
    EXPECT_EQ(touched(ledger, kListed), claimed);
  }
}

// The disk-space check before the rest is unpacked counts what the entry in hand has already
// written as placed, not as still to come.
TEST(StreamingUnpack, TheLedgerCountsWhatTheEntryInHandHasWritten) {
  TempDir dir;
  const std::string big = varied_text(3 << 20, 5);
  const std::string zip = build_zip({{"first.txt", "first"}, {"big.bin", big}});
  const size_t header = local_header_of(zip, "big.bin");
  const size_t data_start = header + 30 + std::strlen("big.bin");
  ASSERT_GT(le32_at(zip, header + 18), 600u << 10) << "big.bin must span several reads";
  // Its first 600 KB of data arrive, the rest never does: the pass writes what those hold.
  const auto data = dir.path() / "package.zip.partial";
  write_file(data, zip.substr(0, data_start + (600 << 10)));
  const auto listed = release_files_of({{"first.txt", "first"}, {"big.bin", big}});
  StageLedger ledger(&listed);
  StreamingUnpack pass(dir.path() / "stage", ledger);
  pass.body_begins(data, 0, zip.size());
  pass.wrote(data_start + (600 << 10));
  const auto written = [&] {
    std::error_code error;
    const auto size = std::filesystem::file_size(dir.path() / "stage/big.bin", error);
    return error ? 0 : size;
  };
  // Two of the pass's 256 KB writes: the first has surely been counted once the second is there.
  constexpr uint64_t kCounted = 256 << 10;
  for (int i = 0; i < 500 && written() < 2 * kCounted; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(written(), 2 * kCounted);
  pass.stop_taking();
  const uint64_t in_stage = ledger.bytes_in_stage();
  EXPECT_EQ(ledger.state("big.bin"), StageLedger::State::Claimed);
  pass.finish();
  EXPECT_EQ(ledger.state("big.bin"), StageLedger::State::Failed) << "its bytes never came";
  const uint64_t first = std::string("first").size();
  EXPECT_GE(in_stage, first + kCounted);
  EXPECT_LE(in_stage, first + written());
}

// A pass that holds one file while the unpacking begins, written whole only when it finishes.
class PassInHand final : public EarlyPass {
 public:
  explicit PassInHand(std::function<void()> finishing) : finishing_(std::move(finishing)) {}
  void finish() override { std::exchange(finishing_, nullptr)(); }

 private:
  std::function<void()> finishing_;
};

// The pass may still be finishing an entry when the download ends. The unpacking does every
// other entry meanwhile and waits for the pass only then; it takes the file and the digest the
// pass left, or unpacks the entry itself when the pass could not finish it.
TEST(StreamingUnpack, TheUnpackingDoesTheRestWhileThePassFinishesItsEntry) {
  const std::string zip = build_zip(kEntries);
  const std::string& big = kEntries[2].data;
  const auto listed = release_files_of(kEntries);
  KnownVerdict verified(/*verified=*/true);
  for (const bool finished_there : {true, false}) {
    SCOPED_TRACE(finished_there ? "finished by the pass" : "left half written");
    TempDir dir;
    write_file(dir.path() / "package.zip", zip);
    const auto archive = zip::open_zip_archive(dir.path() / "package.zip");
    ASSERT_TRUE(archive);
    const auto stage = dir.path() / "stage";
    std::filesystem::create_directories(stage / "data");
    write_file(stage / "data/big.bin", big.substr(0, 1000));
    StageLedger ledger(&listed);
    ASSERT_TRUE(ledger.claim("data/big.bin", EntryOrigin{archive->entries()[2], {}}));
    bool rest_was_unpacked_first = false;
    PassInHand pass([&] {
      rest_was_unpacked_first = std::filesystem::exists(stage / "bin/game") &&
                                std::filesystem::exists(stage / "data/stored.bin") &&
                                std::filesystem::exists(stage / "data/deep/small.txt");
      if (!finished_there) return ledger.failed("data/big.bin");
      write_file(stage / "data/big.bin", big);
      ledger.written("data/big.bin", big.size());
      ledger.digested("data/big.bin", {"the pass's digest", big.size()});
    });
    const auto extracted = extract_package(PackageFile(dir.path() / "package.zip"), stage, ledger, verified, &pass);
    ASSERT_TRUE(extracted) << extracted.error();
    EXPECT_TRUE(rest_was_unpacked_first);
    EXPECT_EQ(read_file(stage / "data/big.bin"), big);
    // A digest the pass read back is taken as it is; a file unpacked here is read back here.
    const auto digests = ledger.digests();
    EXPECT_EQ(digests.at("data/big.bin").sha256, finished_there ? "the pass's digest" : sha256_hex(big));
    EXPECT_EQ(digests.at("data/stored.bin"),
              (FileDigest{sha256_hex(kEntries[3].data), kEntries[3].data.size()}));
  }
}

// Whole installs over a slow loopback server, so that the pass has unpacked what has arrived
// before the download ends.
class StreamingInstall : public ::testing::Test {
 protected:
  // Installs `entries` packed as `zip` from a paced server and returns the outcome.
  Result<status::LauncherStatus> install(const std::string& zip, const std::vector<PackageEntry>& entries,
                                        std::optional<std::string> sha256 = std::nullopt) {
    server_.emplace(zip);
    server_->pace(30ms);
    auto release = release_json("2.0", zip, server_->url(), entries, "bin/game");
    if (sha256) release["package"]["sha256"] = *sha256;
    box_.write_manifest({release});
    return install_game();
  }

  void install_first_version() {
    box_.use_local_release("1.0", {{"bin/game", "old"}});
    ASSERT_TRUE(install_game());
    before_ = tree_contents(box_.versions());
  }

  // Nothing of a failed install stays: no stage, the old version untouched.
  void expect_nothing_changed() {
    EXPECT_EQ(list_names(box_.staging()), std::vector<std::string>{});
    EXPECT_EQ(tree_contents(box_.versions()), before_);
  }

  InstallSandbox box_;
  std::optional<FlakyPackageServer> server_;
  std::map<std::string, std::string> before_;
};

TEST_F(StreamingInstall, LocalHeadersThatDisagreeWithTheDirectoryFailAsTheyWouldUnstreamed) {
  const std::string mismatch = "Could not read package entry: local header of \"data/stored.bin\" "
                               "does not match the central directory ";
  const std::vector<std::pair<Disagreement, std::string>> cases = {
      {Disagreement::Name, mismatch + "(name)"},
      // Its CRC-32 changed with its size, and the CRC-32 is compared first.
      {Disagreement::Size, mismatch + "(CRC-32)"},
      {Disagreement::Crc, mismatch + "(CRC-32)"},
  };
  install_first_version();
  for (const auto& [kind, message] : cases) {
    SCOPED_TRACE(message);
    auto status = install(disagreeing(kind), kEntries);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), message);
    expect_nothing_changed();
  }
}

TEST_F(StreamingInstall, AnEntryTheDirectoryDoesNotListNeverReachesTheTree) {
  const std::string zip = with_hidden_entry(build_zip(kEntries), {"hidden.txt", "hidden"});
  auto status = install(zip, kEntries);
  ASSERT_TRUE(status) << status.error();
  const auto tree = tree_contents(box_.versions() / "2.0");
  EXPECT_EQ(tree.count("hidden.txt"), 0u);
  EXPECT_EQ(tree.at("data/big.bin"), kEntries[2].data);
}

TEST_F(StreamingInstall, EntriesBehindADataDescriptorAreUnpackedFromTheFile) {
  auto entries = kEntries;
  entries[2].data_descriptor = true;
  entries[4].data_descriptor = true;
  auto status = install(build_zip(entries), entries);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->to_json()["verifiedFiles"], 4);
  EXPECT_EQ(tree_contents(box_.versions() / "2.0").at("data/stored.bin"), kEntries[3].data);
}

TEST_F(StreamingInstall, APackageFailingItsDigestAfterUnpackingInstallsNothing) {
  install_first_version();
  auto status = install(build_zip(kEntries), kEntries, sha256_hex("other"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Downloaded package failed verification.");
  expect_nothing_changed();
}

// A download cut off once resumes and the pass goes on with it; one cut off for good fails and
// leaves nothing, not even the staging directory the pass made.
TEST_F(StreamingInstall, ADownloadCutOffMidwayResumesOrLeavesNothing) {
  const std::string zip = build_zip(kEntries);
  {
    SCOPED_TRACE("cut once");
    server_.emplace(zip);
    server_->pace(10ms);
    server_->cut_after(zip.size() / 2, 1);
    box_.write_manifest({release_json("2.0", zip, server_->url(), kEntries, "bin/game")});
    auto status = install_game();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(tree_contents(box_.versions() / "2.0").at("data/big.bin"), kEntries[2].data);
  }
  {
    SCOPED_TRACE("cut for good");
    InstallSandbox box;
    FlakyPackageServer server(zip);
    server.pace(10ms);
    server.drop_validator();  // every try starts over, and is cut at the same place
    server.cut_after(zip.size() / 2, 100);
    auto release = release_json("3.0", zip, server.url(), kEntries, "bin/game");
    box.write_manifest({release});
    auto status = install_game();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "Could not download release package: the connection was closed early");
    EXPECT_FALSE(std::filesystem::exists(box.root() / "game"));
  }
}

}  // namespace
}  // namespace brackwen::install
