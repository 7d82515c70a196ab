// Packages a hostile mirror could serve in place of the signed one: whichever way the launcher
// takes the package, nothing it unpacks before the package's digest has passed may make the
// stage hold more than the release lists, and the installed version stays as it was.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install/flaky_server.h"
#include "install/install.h"
#include "install/install_fixture.h"
#include "install/no_waits.h"
#include "support/temp_dir.h"

namespace brackwen::install {
namespace {

using namespace brackwen::install::testing;
using brackwen::testing::read_file;
using brackwen::testing::write_file;

// What the signed releases hold. 2.0 shares two files with 1.0, so that an update is worth
// fetching by ranges.
std::vector<PackageEntry> release(int version) {
  return {{"bin/game", noise(1, 65536), 0100755},
          {"data/a.bin", noise(10 + version, 4096)},
          {"data/b.bin", noise(2, 65536)}};
}

// Far more than anything listed, and deflated to almost nothing.
const std::string kBomb(64u << 20, '\0');
constexpr uint64_t kBombBound = 16u << 20;

size_t header_of(const std::string& zip, std::string_view name, uint32_t signature,
                 size_t name_at) {
  for (size_t at = 0; at + name_at + name.size() <= zip.size(); ++at) {
    uint32_t found = 0;
    std::memcpy(&found, zip.data() + at, 4);
    if (found == signature && zip.compare(at + name_at, name.size(), name) == 0) return at;
  }
  ADD_FAILURE() << "no header for " << name;
  return 0;
}

void put_le32(std::string& zip, size_t at, uint32_t value) { std::memcpy(zip.data() + at, &value, 4); }

enum class Hostility { ListedNameTooLarge, UnlistedName, UnderstatedSize };

// The package the mirror serves instead of 2.0's.
std::string hostile_package(Hostility kind) {
  auto entries = release(2);
  switch (kind) {
    case Hostility::ListedNameTooLarge:
      entries[1].data = kBomb;
      return build_zip(entries);
    case Hostility::UnlistedName:
      entries.insert(entries.begin(), PackageEntry{"data/zeros.bin", kBomb});
      return build_zip(entries);
    case Hostility::UnderstatedSize: {
      entries[1].data = kBomb;
      std::string zip = build_zip(entries);
      // Both headers claim the listed 4096 bytes for a stream of 64 MiB.
      put_le32(zip, header_of(zip, "data/a.bin", 0x04034b50, 30) + 22, 4096);
      put_le32(zip, header_of(zip, "data/a.bin", 0x02014b50, 46) + 24, 4096);
      return zip;
    }
  }
  return {};
}

enum class Route { FreshDownload, LocalPackage, CachedPackage, RangedUpdate };

TEST(HostilePackage, NothingUnpackedBeforeTheDigestPassesGoesBeyondTheList) {
  const struct {
    const char* label;
    Hostility kind;
  } packages[] = {
      {"a listed name with more bytes than listed", Hostility::ListedNameTooLarge},
      {"a name the list does not have", Hostility::UnlistedName},
      {"headers that understate the size", Hostility::UnderstatedSize},
  };
  const struct {
    const char* label;
    Route route;
    const char* message;
  } routes[] = {
      {"fresh download", Route::FreshDownload, "Downloaded package failed verification."},
      {"local package", Route::LocalPackage, "Package SHA256 mismatch."},
      {"cached package", Route::CachedPackage, "Downloaded package failed verification."},
      {"ranged update", Route::RangedUpdate, "Downloaded package failed verification."},
  };
  const std::string signed_package = build_zip(release(2));
  for (const auto& package : packages) {
    const std::string hostile = hostile_package(package.kind);
    for (const auto& route : routes) {
      SCOPED_TRACE(std::string(package.label) + ", " + route.label);
      InstallSandbox box;
      FlakyPackageServer server{build_zip(release(1))};
      const bool remote = route.route != Route::LocalPackage;
      const std::string first_url =
          remote ? server.url() : box.place_package("brackwen-1.0.zip", build_zip(release(1)));
      box.write_manifest({release_json("1.0", build_zip(release(1)), first_url, release(1))});
      ASSERT_TRUE(install_game());
      const auto installed = tree_contents(box.versions());

      // The signed list and digest are 2.0's; the bytes are the mirror's, of the listed size.
      const std::string url = remote ? server.url() : box.place_package("brackwen-2.0.zip", hostile);
      auto listed = release_json("2.0", hostile, url, release(2));
      listed["package"]["sha256"] = sha256_hex(signed_package);
      box.write_manifest({listed});
      server.set_body(hostile);
      if (route.route != Route::RangedUpdate) server.ignore_ranges();
      if (route.route == Route::CachedPackage) write_file(box.downloads() / "package.zip", hostile);

      const auto before = process_io_bytes("wchar");
      const auto status = install_game();
      const auto after = process_io_bytes("wchar");
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), route.message);
      if (before && after) EXPECT_LT(*after - *before, kBombBound);
      EXPECT_EQ(tree_contents(box.versions()), installed);
      EXPECT_EQ(list_names(box.staging()), std::vector<std::string>{});
    }
  }
}

// `zip` grown to `size` bytes by an archive comment, which no reader unpacks.
std::string padded_to(std::string zip, size_t size) {
  const size_t comment = size - zip.size();
  zip[zip.size() - 2] = static_cast<char>(comment & 0xff);
  zip[zip.size() - 1] = static_cast<char>(comment >> 8);
  zip.append(comment, ' ');
  return zip;
}

// The copy the download cache kept for the installed release is read without its digest, so a
// copy replaced since by one of the same size is held to the list like a mirror's: nothing
// beyond it reaches the disk, and the install downloads the package instead.
TEST(HostilePackage, AKeptCopyReplacedSinceIsHeldToTheListAndDownloadedAgain) {
  for (const auto kind : {Hostility::ListedNameTooLarge, Hostility::UnlistedName,
                          Hostility::UnderstatedSize}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::string hostile = hostile_package(kind);
    std::string signed_package = build_zip(release(2));
    const size_t size = std::max(hostile.size(), signed_package.size()) + 16;
    hostile = padded_to(std::move(hostile), size);
    signed_package = padded_to(std::move(signed_package), size);
    InstallSandbox box;
    FlakyPackageServer server{signed_package};
    server.ignore_ranges();
    box.write_manifest({release_json("2.0", signed_package, server.url(), release(2))});
    ASSERT_TRUE(install_game());
    write_file(box.downloads() / "package.zip", hostile);
    // Nothing installed to copy from, so every file comes from the package.
    std::filesystem::remove_all(box.versions() / "2.0");

    const auto before = process_io_bytes("wchar");
    const auto status = install_game();
    const auto after = process_io_bytes("wchar");
    ASSERT_TRUE(status) << status.error();
    if (before && after) EXPECT_LT(*after - *before, kBombBound);
    EXPECT_EQ(tree_contents(box.versions() / "2.0"), contents_of(release(2)));
    EXPECT_EQ(sha256_hex(read_file(box.downloads() / "package.zip")), sha256_hex(signed_package));
  }
}

}  // namespace
}  // namespace brackwen::install
