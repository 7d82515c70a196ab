// Symbolic links in the manifest search. Linux only: Windows lets only privileged users make
// them, and Wine cannot make them at all.
#include "manifest/manifest_resolution.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace brackwen::manifest {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(ManifestSearch, LinksAreFollowed) {
  TempDir dir;
  fs::create_directories(dir / "d");
  write_file(dir / "target.json", "{}");
  fs::create_symlink(dir / "missing.json", dir / "d/manifest.local.json");
  fs::create_symlink(dir / "target.json", dir / "d/launcher");
  EXPECT_FALSE(find_local_manifest({dir / "d"}));
  fs::remove(dir / "d/launcher");
  fs::create_directories(dir / "d/launcher");
  fs::create_symlink(dir / "target.json", dir / "d/launcher/manifest.local.json");
  const auto found = find_local_manifest({dir / "d"});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir / "d/launcher/manifest.local.json");
}

}  // namespace
}  // namespace brackwen::manifest
