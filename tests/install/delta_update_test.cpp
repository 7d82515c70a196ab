#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "install/source/download.h"
#include "install/flaky_server.h"
#include "install/install.h"
#include "install/install_fixture.h"
#include "install/no_waits.h"
#include "install/repair.h"
#include "platform/file_io.h"
#include "support/file_stamp.h"

namespace brackwen::install {
namespace {

using namespace brackwen::install::testing;
using brackwen::testing::read_file;
using brackwen::testing::file_stamp;
using brackwen::testing::write_file;

// 100 files of 64 kB, the game binary first.
std::vector<PackageEntry> release_a() {
  std::vector<PackageEntry> entries{{"bin/game", noise(1, 65536), 0100755}};
  for (uint32_t i = 1; i < 100; ++i) {
    entries.emplace_back("data/part" + std::to_string(i) + ".bin", noise(1000 + i, 65536));
  }
  return entries;
}

// Release A with 5 of its 100 files changed, spread over the package.
std::vector<PackageEntry> release_b() {
  auto entries = release_a();
  for (const size_t i : {10, 30, 50, 70, 90}) entries[i].data = noise(5000 + i, 65536);
  return entries;
}

// The contents of a versions directory holding only `version`, unpacked from `entries`.
std::map<std::string, std::string> tree_contents_of(const std::string& version,
                                                    const std::vector<PackageEntry>& entries) {
  std::map<std::string, std::string> contents;
  for (const auto& entry : entries) contents[version + "/" + entry.name] = entry.data;
  return contents;
}

uint64_t bytes_sent_since(const FlakyPackageServer& server, size_t first_request) {
  uint64_t total = 0;
  const auto requests = server.requests();
  for (size_t i = first_request; i < requests.size(); ++i) total += requests[i].bytes_sent;
  return total;
}

bool all_ranged_since(const FlakyPackageServer& server, size_t first_request) {
  const auto requests = server.requests();
  for (size_t i = first_request; i < requests.size(); ++i) {
    if (requests[i].range.empty()) return false;
  }
  return true;
}

nlohmann::json state_json(const InstallSandbox& box) {
  return nlohmann::json::parse(read_file(box.state_file()));
}

// A sandbox whose releases come from one loopback server.
struct RemoteSite {
  InstallSandbox box;
  FlakyPackageServer server{""};

  // Serves `entries` (packed as `zip`, listing `listed`) as the only release.
  void publish(std::string_view version, const std::string& zip,
               const std::vector<PackageEntry>& listed) {
    server.set_body(zip);
    box.write_manifest({release_json(version, zip, server.url(), listed)});
  }
  void publish(std::string_view version, const std::vector<PackageEntry>& entries) {
    publish(version, build_zip(entries), entries);
  }
  // Makes `entries` the only release, served by the server or lying beside the manifest.
  void release(bool remote, std::string_view version, const std::vector<PackageEntry>& entries) {
    if (remote) {
      publish(version, entries);
    } else {
      box.use_local_release(version, entries);
    }
  }
};

TEST(DeltaUpdate, AnUpdateFetchesOnlyWhatChangedOrTheWholePackageWhenRangesAreRefused) {
  for (const bool ranges : {true, false}) {
    SCOPED_TRACE(ranges ? "ranges honoured" : "ranges refused");
    RemoteSite site;
    if (!ranges) site.server.ignore_ranges();
    site.publish("1.0", release_a());
    ASSERT_TRUE(install_game());

    const auto b = release_b();
    const std::string zip_b = build_zip(b);
    site.publish("2.0", zip_b, b);
    const size_t before = site.server.requests().size();
    auto status = install_game();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->to_json()["message"], "Update installed");
    EXPECT_EQ(status->to_json()["verifiedFiles"], 100);

    EXPECT_EQ(tree_contents(site.box.versions() / "2.0"), contents_of(b));
    EXPECT_EQ(list_names(site.box.versions()), std::vector<std::string>{"2.0"});
    const auto state = state_json(site.box);
    EXPECT_EQ(state["version"], "2.0");
    EXPECT_EQ(state["package"]["sha256"], sha256_hex(zip_b));
    EXPECT_EQ(state["files"], listed_files(b));
    EXPECT_EQ(list_names(site.box.staging()), std::vector<std::string>{});

    const uint64_t sent = bytes_sent_since(site.server, before);
    if (ranges) {
      EXPECT_LE(sent, zip_b.size() / 10);
      EXPECT_TRUE(all_ranged_since(site.server, before));
      // Nothing whole reached the cache, so nothing is kept there.
      EXPECT_EQ(list_names(site.box.downloads()), std::vector<std::string>{});
    } else {
      EXPECT_GE(sent, zip_b.size());
      EXPECT_EQ(list_names(site.box.downloads()), std::vector<std::string>{"package.zip"});
    }
#ifndef _WIN32
    // Windows runs files by their extension and keeps no execute bits to copy.
    const auto game = platform::query_file(site.box.versions() / "2.0" / "bin" / "game");
    ASSERT_TRUE(game && *game);
    EXPECT_EQ((*game)->permissions & 0111, 0111u) << "a copied file keeps its execute bits";
#endif
  }
}

TEST(DeltaUpdate, APackageWithAnUnlistedEntryIsDownloadedWhole) {
  RemoteSite site;
  site.publish("1.0", release_a());
  ASSERT_TRUE(install_game());

  const auto listed = release_b();
  auto packed = listed;
  packed.emplace_back("extra/readme.txt", "not in the file list");
  const std::string zip = build_zip(packed);
  site.publish("2.0", zip, listed);
  const size_t before = site.server.requests().size();
  auto status = install_game();
  ASSERT_TRUE(status) << status.error();

  EXPECT_GE(bytes_sent_since(site.server, before), zip.size());
  EXPECT_FALSE(all_ranged_since(site.server, before));
  EXPECT_EQ(tree_contents(site.box.versions() / "2.0"), contents_of(packed));
  EXPECT_EQ(list_names(site.box.downloads()), std::vector<std::string>{"package.zip"});
}

TEST(DeltaUpdate, AnInstalledFileDamagedSinceIsUnpackedInsteadOfCopied) {
  for (const bool remote : {true, false}) {
    SCOPED_TRACE(remote ? "ranged package" : "local package");
    RemoteSite site;
    const auto a = release_a();
    const auto b = release_b();
    site.release(remote, "1.0", a);
    ASSERT_TRUE(install_game());
    // Same size, so only reading the copy back can tell.
    const auto damaged = site.box.versions() / "1.0" / "data" / "part20.bin";
    std::string bytes = read_file(damaged);
    bytes[100] ^= 1;
    write_file(damaged, bytes);

    const size_t before = site.server.requests().size();
    site.release(remote, "2.0", b);
    auto status = install_game();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(tree_contents(site.box.versions() / "2.0"), contents_of(b));
    if (remote) {
      // Still the piecewise path: the damaged file was fetched with the changed ones.
      EXPECT_TRUE(all_ranged_since(site.server, before));
      EXPECT_LT(bytes_sent_since(site.server, before), build_zip(b).size() / 2);
    }
  }
}

// Over a slow link each changed file is unpacked as soon as it has arrived, not after the last.
// A fetch that breaks off after that leaves nothing of it behind: the whole package is
// downloaded and installed as when nothing was unpacked early.
TEST(DeltaUpdate, ChangedFilesAreUnpackedWhileLaterOnesAreStillArriving) {
  if (!platform::File::create_in_memory("probe")) {
    GTEST_SKIP() << "fetched entries wait on the disk here, where they are unpacked after the fetch";
  }
  for (const bool broken_off : {false, true}) {
    SCOPED_TRACE(broken_off ? "fetch broken off" : "fetch completed");
    RemoteSite site;
    site.publish("1.0", release_a());
    ASSERT_TRUE(install_game());
    const auto b = release_b();
    site.publish("2.0", b);
    site.server.pace(std::chrono::milliseconds(50));
    const size_t before = site.server.requests().size();

    // The first changed file, whole in the stage.
    const auto staged_first_changed = [&]() -> bool {
      std::error_code error;
      for (const auto& stage : std::filesystem::directory_iterator(site.box.staging(), error)) {
        const auto file = stage.path() / "data" / "part10.bin";
        if (std::filesystem::file_size(file, error) == b[10].data.size() && !error &&
            read_file(file) == b[10].data) {
          return true;
        }
      }
      return false;
    };
    std::optional<uint64_t> sent_when_staged;
    auto update = std::async(std::launch::async, [] { return install_game(); });
    while (update.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      if (sent_when_staged || !staged_first_changed()) continue;
      sent_when_staged = bytes_sent_since(site.server, before);
      if (broken_off) {
        // The next range is refused for good; the whole package then comes at full speed.
        site.server.fail_with(404, 1);
        site.server.pace(std::chrono::milliseconds(0));
      }
    }
    auto status = update.get();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(tree_contents(site.box.versions() / "2.0"), contents_of(b));
    EXPECT_EQ(list_names(site.box.staging()), std::vector<std::string>{});
    ASSERT_TRUE(sent_when_staged) << "the first changed file never stood whole in the stage";
    if (broken_off) {
      EXPECT_FALSE(all_ranged_since(site.server, before)) << "the whole package was not downloaded";
    } else {
      EXPECT_TRUE(all_ranged_since(site.server, before));
      EXPECT_LT(*sent_when_staged, bytes_sent_since(site.server, before))
          << "the first changed file was unpacked only once every byte had arrived";
    }
  }
}

// Reused files may share their data with the installed ones: a failed update must still leave
// the installed version exactly as it was.
TEST(DeltaUpdate, AFailedUpdateLeavesTheInstalledVersionAsItWas) {
  for (const bool remote : {true, false}) {
    SCOPED_TRACE(remote ? "ranged package" : "local package");
    RemoteSite site;
    const auto a = release_a();
    site.release(remote, "1.0", a);
    ASSERT_TRUE(install_game());
    const std::string state_before = read_file(site.box.state_file());

    const auto b = release_b();
    const std::string zip = build_zip(b);
    auto release = release_json("2.0", zip, site.server.url(), b);
    release["package"]["files"][10]["sha256"] = sha256_hex("something else");
    if (remote) {
      site.server.set_body(zip);
    } else {
      release["package"]["url"] = site.box.place_package("b.zip", zip);
    }
    site.box.write_manifest({release});
    auto refused = install_game();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Installed files could not be verified.");

    EXPECT_EQ(tree_contents(site.box.versions()), tree_contents_of("1.0", a));
    EXPECT_EQ(read_file(site.box.state_file()), state_before);
    EXPECT_EQ(list_names(site.box.staging()), std::vector<std::string>{});
  }
}


// Installs the published release, which must come from the download cache with no request to the
// server, and checks the tree. Gives the bytes the install read, where the system counts them.
std::optional<uint64_t> bytes_read_installing_from_cache(RemoteSite& site,
                                                         const std::vector<PackageEntry>& entries) {
  const size_t before_requests = site.server.requests().size();
  const auto before = process_io_bytes("rchar");
  auto status = install_game();
  const auto after = process_io_bytes("rchar");
  EXPECT_TRUE(status) << status.error();
  EXPECT_EQ(site.server.requests().size(), before_requests) << "the cached copy was not used";
  EXPECT_EQ(tree_contents(site.box.versions() / "2.0"), contents_of(entries));
  if (!status || !before || !after) return std::nullopt;
  return *after - *before;
}

// The copy the download cache kept for the installed release is read once, to unpack it: its
// own digest is never taken, since the list vouches for every file it holds.
TEST(DeltaUpdate, AnInstallFromTheKeptPackageReadsItOnce) {
  RemoteSite site;
  const auto b = release_b();
  const std::string zip = build_zip(b);
  site.publish("2.0", zip, b);
  ASSERT_TRUE(install_game());
  ASSERT_EQ(list_names(site.box.downloads()), std::vector<std::string>{"package.zip"});
  std::filesystem::remove_all(site.box.versions() / "2.0");
  uint64_t tree_size = 0;
  for (const auto& entry : b) tree_size += entry.data.size();
  const auto read = bytes_read_installing_from_cache(site, b);
  // The package once, the new tree read back once, and a little more for records and headers.
  if (read) {
    EXPECT_LT(*read, zip.size() + tree_size + zip.size() / 5);
  }
}

// A cached package the install record does not name is digested once, whether or not an update
// first asks if ranges would do, and unpacked once: two reads of it at most beside the read-back
// of the new tree.
TEST(DeltaUpdate, AnInstallFromAnotherCachedPackageReadsItNoMoreThanTwice) {
  for (const bool update : {false, true}) {
    SCOPED_TRACE(update ? "update with files in common" : "fresh install");
    RemoteSite site;
    site.publish("1.0", release_a());
    ASSERT_TRUE(install_game());
    const auto b = release_b();
    const std::string zip = build_zip(b);
    site.publish("2.0", zip, b);
    write_file(site.box.downloads() / "package.zip", zip);
    if (!update) std::filesystem::remove_all(site.box.root() / "game");
    const auto read = bytes_read_installing_from_cache(site, b);
    if (read) {
      EXPECT_LT(*read, 2 * zip.size() + zip.size() * 6 / 5);
    }
  }
}

std::map<std::string, std::string> stamps_of(const std::filesystem::path& game_dir,
                                             const std::vector<PackageEntry>& entries) {
  std::map<std::string, std::string> stamps;
  for (const auto& entry : entries) stamps[entry.name] = file_stamp(game_dir / entry.name);
  return stamps;
}

TEST(PartialRepair, OnlyTheDamagedFilesAreRewrittenFromTheCachedOrTheRangedPackage) {
  std::vector<PackageEntry> entries{{"bin/game", "game binary", 0100755}};
  for (int i = 1; i < 2000; ++i) {
    entries.emplace_back("data/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".bin",
                         noise(i, 1000 + i % 500));
  }
  for (const bool cached : {true, false}) {
    SCOPED_TRACE(cached ? "package cached" : "package not cached");
    RemoteSite site;
    site.publish("1.0", entries);
    ASSERT_TRUE(install_game());
    ASSERT_EQ(list_names(site.box.downloads()), std::vector<std::string>{"package.zip"});
    if (!cached) std::filesystem::remove(site.box.downloads() / "package.zip");

    const auto game_dir = site.box.versions() / "1.0";
    write_file(game_dir / "unlisted.txt", "added by the user");
    const auto deleted = entries[100].name;
    const auto corrupted = entries[1500].name;
    std::filesystem::remove(game_dir / deleted);
    write_file(game_dir / corrupted, "changed");
    auto before = stamps_of(game_dir, entries);
    const size_t requests_before = site.server.requests().size();

    auto status = repair_game();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->to_json()["message"], "Repair complete");
    EXPECT_EQ(status->to_json()["verifiedFiles"], 2000);

    EXPECT_EQ(read_file(game_dir / deleted), entries[100].data);
    EXPECT_EQ(read_file(game_dir / corrupted), entries[1500].data);
    auto after = stamps_of(game_dir, entries);
    EXPECT_NE(after[deleted], before[deleted]);
    EXPECT_NE(after[corrupted], before[corrupted]);
    before.erase(deleted);
    before.erase(corrupted);
    after.erase(deleted);
    after.erase(corrupted);
    EXPECT_EQ(after, before) << "files that were intact are not touched";
    EXPECT_EQ(read_file(game_dir / "unlisted.txt"), "added by the user");
    EXPECT_EQ(list_names(site.box.staging()), std::vector<std::string>{});

    const auto requests = site.server.requests();
    if (cached) {
      EXPECT_EQ(requests.size(), requests_before);
    } else {
      EXPECT_GT(requests.size(), requests_before);
      EXPECT_TRUE(all_ranged_since(site.server, requests_before));
      // The probe and the directory, and two small entries.
      EXPECT_LT(bytes_sent_since(site.server, requests_before), build_zip(entries).size() / 10);
    }
  }
}

}  // namespace
}  // namespace brackwen::install
