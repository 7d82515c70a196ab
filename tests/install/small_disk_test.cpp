// A release that does not fit on the disk, on a tmpfs of a set size: Linux only (and root only).
#include <sys/mount.h>

#include <regex>

#include <gtest/gtest.h>

#include "install/flaky_server.h"
#include "install/install.h"
#include "install/install_fixture.h"

namespace brackwen::install {
namespace {

using namespace brackwen::install::testing;

// A tmpfs of its own makes a disk that the next release cannot fit on.
class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& where, const char* size) : where_(where) {
    std::filesystem::create_directories(where);
    const std::string options = std::string("size=") + size;
    mounted_ = ::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
};

TEST(RemotePackage, AReleaseThatDoesNotFitIsRefusedBeforeAnyByteIsFetched) {
  InstallSandbox box;
  SmallDisk disk(box.root(), "90m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root (CAP_SYS_ADMIN)";
  box.use_local_release("1.0", {{"game", "#!/bin/sh\n"}}, "game");
  ASSERT_TRUE(install_game());
  std::filesystem::create_directories(box.downloads());
  const auto installed = tree_contents(box.root());

  // 40 MB unpacked, plus the 64 MB kept free, cannot fit in 94 MB.
  const std::vector<PackageEntry> large = {{"game", "#!/bin/sh\n"},
                                           {"data/big.bin", std::string(40'000'000, '\0')}};
  const std::string zip = build_zip(large);
  FlakyPackageServer server(zip);
  box.write_manifest({release_json("2.0", zip, server.url(), large, "game")});
  auto refused = install_game();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::regex_match(refused.error(),
                               std::regex(R"(Not enough disk space: 10[45] MB needed, [0-9.]+ MB free in .*)")))
      << refused.error();
  const std::string suffix = " free in " + box.downloads().string() + ".";
  EXPECT_EQ(refused.error().substr(refused.error().size() - std::min(refused.error().size(), suffix.size())),
            suffix);
  EXPECT_TRUE(server.ranges_asked().empty());
  EXPECT_EQ(tree_contents(box.root()), installed);
}

// The package's own check comes first in an install: a package that fails it is refused for that,
// even where the disk is also too small for what it would unpack.
TEST(LocalPackage, APackageThatFailsItsCheckIsRefusedForThatBeforeTheDiskSpace) {
  InstallSandbox box;
  SmallDisk disk(box.root(), "90m");
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root (CAP_SYS_ADMIN)";
  const std::vector<PackageEntry> large = {{"game", "#!/bin/sh\n", std::nullopt, /*store=*/true},
                                           {"data/big.bin", std::string(40'000'000, '\0')}};
  const std::string zip = build_zip(large);
  std::string damaged = zip;
  corrupt_first(damaged, "#!/bin/sh");
  box.write_manifest({release_json("2.0", zip, box.place_package("game.zip", damaged), large, "game")});

  auto refused = install_game();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Package SHA256 mismatch.");
  EXPECT_FALSE(std::filesystem::exists(box.versions() / "2.0"));
}

}  // namespace
}  // namespace brackwen::install
