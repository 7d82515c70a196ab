/*
 * Packs a small game tree into a release, alters the package or its manifest on disk, and checks
 * what verify_release says about the result. Each test builds its own PackedRelease, changes it
 * through edit_manifest or by touching the files directly, and mostly reads the outcome through
 * problems_of. Two outcomes are kept apart: a failed result, when there is nothing that can be
 * checked, and a successful one that carries a list of problems. The lists are compared in order,
 * so the sequence of the checks is pinned as well.
 */
#include "release/verify.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "install/stage/file_checks.h"
#include "release/pack.h"
#include "release/release_test_support.h"
#include "support/temp_dir.h"

namespace brackwen::release {
namespace {

namespace fs = std::filesystem;
using brackwen::testing::read_file;
using brackwen::testing::TempDir;
using brackwen::testing::write_file;
using nlohmann::ordered_json;
using testing::read_manifest;
using testing::write_game_tree;

// A stored package, so that a byte of a file's data can be changed in place.
struct PackedRelease {
  TempDir dir;
  fs::path manifest;
  fs::path package;

  // A fatal gtest assertion returns from its function, which a constructor does not allow, so a
  // failed pack is recorded with EXPECT and leaves `package` empty.
  PackedRelease() {
    write_game_tree(dir / "build");
    PackOptions options;
    options.build_dir = dir / "build";
    options.version = "1.2.0";
    options.executable = "Brackwen";
    options.method = zip::ZipMethod::stored;
    options.manifest = dir / "manifest.local.json";
    auto report = pack_release(options);
    EXPECT_TRUE(report) << report.error();
    manifest = options.manifest;
    package = report ? report->package_path : fs::path();
  }

  // Reads the file afresh on each call, so successive edits build on one another. Only the
  // manifest changes; the package on disk stays as it was.
  void edit_manifest(const std::function<void(ordered_json&)>& edit) const {
    auto document = read_manifest(manifest);
    edit(document);
    write_file(manifest, document.dump(2));
  }
};

// For tests that expect the check to run. A failed result is recorded and replaced by a one-line
// list, so that a comparison with an empty list fails too and the error is never dereferenced.
std::vector<std::string> problems_of(const PackedRelease& release, std::optional<fs::path> package = std::nullopt) {
  auto report = verify_release(release.manifest, package);
  EXPECT_TRUE(report) << report.error();
  return report ? report->problems : std::vector<std::string>{"(verification did not run)"};
}

TEST(ReleaseVerify, AgreesWithWhatWasPacked) {
  PackedRelease release;
  auto report = verify_release(release.manifest, std::nullopt);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->problems, std::vector<std::string>{});
  EXPECT_EQ(report->version, "1.2.0");
  // The empty file counts as listed; the directory `saves` does not, since a listed directory
  // would itself be a problem.
  EXPECT_EQ(report->listed_files, 4u);
}

TEST(ReleaseVerify, CatchesATamperedPackage) {
  PackedRelease release;
  const std::string digest = read_manifest(release.manifest)["releases"][0]["package"]["sha256"];
  std::string bytes = read_file(release.package);
  const auto at = bytes.find("tile 5;");
  ASSERT_NE(at, std::string::npos);
  // One letter replaces another, so the package keeps its size and the archive its offsets. Only
  // the digest and the entry's CRC can notice, hence two problems and not three.
  bytes[at] = 'T';
  write_file(release.package, bytes);

  const auto problems = problems_of(release);
  ASSERT_EQ(problems.size(), 2u) << ::testing::PrintToString(problems);
  EXPECT_EQ(problems[0], "Package SHA256 mismatch. Expected " + digest + ", got " +
                             *install::sha256_file(release.package) + ".");
  // The reader's own CRC check stops the changed entry before its digest is compared.
  EXPECT_EQ(problems[1].rfind("Could not read package entry data/levels/one.dat: ", 0), 0u) << problems[1];
}

TEST(ReleaseVerify, CatchesAFileThatDiffersFromTheList) {
  // The package is rebuilt from a changed tree and its own size and digest updated, but the file
  // list still describes the original: only the changed file is reported.
  PackedRelease release;
  // Must be read before the second pack, which writes to the same manifest path.
  const auto original = read_manifest(release.manifest);
  write_game_tree(release.dir / "build", 'b');
  // The method is left at its default here: the listed digests are of the files' contents, so
  // compression does not affect the comparison.
  PackOptions options;
  options.build_dir = release.dir / "build";
  options.version = "1.2.0";
  options.executable = "Brackwen";
  options.manifest = release.manifest;
  ASSERT_TRUE(pack_release(options));
  release.edit_manifest([&](ordered_json& document) {
    // Only the list goes back to the original; the package's new size and digest stay, so the
    // checks of the whole package pass.
    document["releases"][0]["package"]["files"] = original["releases"][0]["package"]["files"];
  });
  const std::string listed = original["releases"][0]["package"]["files"][2]["sha256"];
  const auto problems = problems_of(release);
  ASSERT_EQ(problems.size(), 1u) << ::testing::PrintToString(problems);
  EXPECT_EQ(problems[0], "SHA256 mismatch for data/levels/one.dat. Expected " + listed + ", got " +
                             *install::sha256_file(release.dir / "build" / "data" / "levels" / "one.dat") + ".");
}

TEST(ReleaseVerify, ListsEveryProblemOfTheEntry) {
  PackedRelease release;
  // The added entries have no size and a digest that cannot match, yet each gives just one
  // message: a path that is unsafe, absent or a directory is reported without comparing digests.
  release.edit_manifest([](ordered_json& document) {
    auto& package = document["releases"][0]["package"];
    package["size"] = 12;
    package["executable"] = "Game";
    package["files"][1]["size"] = 3;
    package["files"].push_back({{"path", "missing.dat"}, {"sha256", "00"}});
    package["files"].push_back({{"path", "../escape"}, {"sha256", "00"}});
    package["files"].push_back({{"path", "saves"}, {"sha256", "00"}});
  });
  const auto size = fs::file_size(release.package);
  // The order is the package itself, then the files as listed, then the executable, whatever order
  // the edits were made in.
  EXPECT_EQ(problems_of(release), (std::vector<std::string>{
                                      "Package size mismatch. Expected 12, got " + std::to_string(size) + ".",
                                      "Size mismatch for data/empty.txt. Expected 3, got 0.",
                                      "Listed file is missing from the package: missing.dat",
                                      "Listed file would lie outside the game directory: Unsafe path: ../escape",
                                      "Listed file is a directory in the package: saves",
                                      "Executable is not in the package: Game",
                                  }));
}

TEST(ReleaseVerify, FindsThePackageOrIsToldWhereItIs) {
  PackedRelease release;
  const fs::path moved = release.dir / "elsewhere.zip";
  fs::rename(release.package, moved);
  // With no package named, the manifest's own path is used, and a missing file there is a listed
  // problem, not a failed result.
  EXPECT_EQ(problems_of(release), std::vector<std::string>{"Release package is missing: " + release.package.string()});
  EXPECT_EQ(problems_of(release, moved), std::vector<std::string>{});

  release.edit_manifest([](ordered_json& document) {
    document["releases"][0]["package"]["url"] = "https://cdn.example/brackwen-1.2.0.zip";
  });
  auto remote = verify_release(release.manifest, std::nullopt);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error(),
            "The package is remote (https://cdn.example/brackwen-1.2.0.zip); name the package file to check.");
  // Naming the package file takes precedence over the remote address.
  EXPECT_EQ(problems_of(release, moved), std::vector<std::string>{});

  // The address set above is still in the manifest, so the package has to be named here too.
  release.edit_manifest([](ordered_json& document) { document["releases"][0]["package"].erase("files"); });
  EXPECT_EQ(problems_of(release, moved), std::vector<std::string>{"Release package file manifest is empty."});
  // Without a release there is no entry to compare with, so even a named package gives a failed
  // result.
  release.edit_manifest([](ordered_json& document) { document["releases"] = ordered_json::array(); });
  auto empty = verify_release(release.manifest, moved);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Launcher manifest has no releases.");
}

}  // namespace
}  // namespace brackwen::release
