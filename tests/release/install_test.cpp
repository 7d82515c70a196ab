// Releases made by brackwen-release, installed, repaired and updated by the launcher program itself.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "net/loopback_server.h"
#include "release/release_test_support.h"
#include "support/temp_dir.h"

namespace brackwen::release {
namespace {

namespace fs = std::filesystem;
using brackwen::testing::read_file;
using brackwen::testing::TempDir;
using testing::game_tree_files;
using testing::run_program;
using testing::write_game_tree;

// Drives the release tool and the launcher as separate processes that share nothing but the test's
// temporary directory. The build tree lies in build, pack writes the manifest and packages to
// publish, and the launcher installs below root.
class ReleaseInstall : public ::testing::Test {
 protected:
  // The ASSERT_ macros can only be used in functions returning void, so success is checked here
  // and nothing is handed back.
  void pack(const std::string& version, const std::string& method) {
    const auto run = run_program({BRACKWEN_RELEASE_PROGRAM, "pack", (dir_ / "build").string(), "--version", version,
                                  "--executable", "Brackwen", "--method", method, "--manifest", manifest().string()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
  }

  // Runs one launcher command against the packed manifest, offline, and gives its reply.
  nlohmann::json invoke(const std::string& command) {
    const auto run = run_program({BRACKWEN_LAUNCHER_PROGRAM, "invoke", command},
                                 {{"BRACKWEN_LAUNCHER_MANIFEST", manifest().string()},
                                  {"BRACKWEN_INSTALL_ROOT", (dir_ / "root").string()},
                                  {"BRACKWEN_LAUNCHER_OFFLINE", "1"}});
    // A non-fatal check, because this function returns a value. On failure the caller gets a null
    // reply, which is why the tests assert is_object() before they look up members.
    EXPECT_EQ(run.status, 0) << command << ": " << run.err;
    if (run.status != 0) return nullptr;
    return nlohmann::json::parse(run.out);
  }

  // The order is whatever the directory iteration gives, which does not matter while the callers
  // expect a single version.
  std::vector<std::string> installed_versions() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_ / "root" / "game" / "versions")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  fs::path manifest() const { return dir_ / "publish" / "manifest.local.json"; }

  TempDir dir_;
};

TEST_F(ReleaseInstall, InstallsRepairsAndUpdatesWhatWasPacked) {
  write_game_tree(dir_ / "build");
  pack("1.0.0", "deflate");

  const auto installed = invoke("install_game");
  ASSERT_TRUE(installed.is_object());
  EXPECT_EQ(installed["message"], "Update installed");
  EXPECT_EQ(installed["installedVersion"], "1.0.0");
  // Four files are listed for the test tree. Its empty directory is packed too but does not count
  // as a verified file.
  EXPECT_EQ(installed["verifiedFiles"], 4);
  EXPECT_EQ(installed["updateAvailable"], false);
  const fs::path game = dir_ / "root" / "game" / "versions" / "1.0.0";
  for (const std::string& file : game_tree_files()) {
    EXPECT_EQ(read_file(game / file), read_file(dir_ / "build" / file)) << file;
  }
  // A file's content says nothing of its mode, so the owner's execute bit is checked separately;
  // without it the installed game could not be started.
  struct stat info {};
  ASSERT_EQ(::stat((game / "Brackwen").c_str(), &info), 0);
  EXPECT_NE(info.st_mode & S_IXUSR, 0u);

  const auto repaired = invoke("repair_game");
  ASSERT_TRUE(repaired.is_object());
  EXPECT_EQ(repaired["message"], "Install verified");
  EXPECT_EQ(repaired["verifiedFiles"], 4);

  // A second version, packed the other way, replaces the first, which is pruned.
  write_game_tree(dir_ / "build", 'b');
  pack("1.1.0", "zstd");
  // Asked between packing and installing: the new release is known, but the installed version has
  // to stay at 1.0.0 until install_game runs.
  const auto status = invoke("launcher_status");
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["installedVersion"], "1.0.0");
  EXPECT_EQ(status["latestVersion"], "1.1.0");
  EXPECT_EQ(status["updateAvailable"], true);
  const auto updated = invoke("install_game");
  ASSERT_TRUE(updated.is_object());
  EXPECT_EQ(updated["message"], "Update installed");
  EXPECT_EQ(updated["installedVersion"], "1.1.0");
  EXPECT_EQ(installed_versions(), std::vector<std::string>{"1.1.0"});
  EXPECT_EQ(read_file(dir_ / "root" / "game" / "versions" / "1.1.0" / "data" / "levels" / "one.dat"),
            read_file(dir_ / "build" / "data" / "levels" / "one.dat"));
  // The version directory and the state file are separate records of the same fact, and an update
  // has to bring both to 1.1.0.
  const auto state = nlohmann::json::parse(read_file(dir_ / "root" / "game" / "current.json"));
  EXPECT_EQ(state["version"], "1.1.0");
}

// The README's signed release: packed, signed with a key from keygen, published over HTTP, and
// installed by a launcher whose local manifest lists the public key.
TEST_F(ReleaseInstall, InstallsWhatWasSignedAndNothingElse) {
  brackwen::testing::LoopbackServer server;
  // The mount point has to be an existing directory or set_mount_point returns false. Since pack
  // writes into this same directory, each packed manifest is published at once, signed or not.
  fs::create_directories(dir_ / "publish");
  ASSERT_TRUE(server.routes().set_mount_point("/", (dir_ / "publish").string()));
  server.start();
  const auto keygen = run_program({BRACKWEN_RELEASE_PROGRAM, "keygen", "--out", (dir_ / "studio.pem").string()});
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  // The public key is the first line keygen prints; the key used for signing stays in studio.pem.
  const std::string public_key = keygen.out.substr(0, keygen.out.find('\n'));
  const fs::path local = dir_ / "launcher" / "manifest.local.json";
  // The local manifest lists no releases of its own, so a version the launcher offers can only
  // have come by way of the remote manifest.
  brackwen::testing::write_file(local, nlohmann::json{{"manifestKeys", {public_key}},
                                                       {"remoteManifestUrl", server.url("/manifest.local.json")},
                                                       {"releases", nlohmann::json::array()}}
                                           .dump());
  // Has to run after each pack, since packing rewrites the manifest and an earlier signature no
  // longer fits its bytes.
  const auto sign = [&] {
    const auto run = run_program({BRACKWEN_RELEASE_PROGRAM, "sign", manifest().string(), "--key",
                                  (dir_ / "studio.pem").string()});
    ASSERT_EQ(run.status, 0) << run.err;
  };
  // Unlike invoke, this leaves the offline switch unset so that the remote manifest is fetched,
  // and it returns the whole run because the tests also check the error output.
  const auto invoke_online = [&](const std::string& command) {
    return run_program({BRACKWEN_LAUNCHER_PROGRAM, "invoke", command},
                       {{"BRACKWEN_LAUNCHER_MANIFEST", local.string()},
                        {"BRACKWEN_INSTALL_ROOT", (dir_ / "root").string()}});
  };

  write_game_tree(dir_ / "build");
  pack("1.0.0", "deflate");
  sign();
  const auto installed = invoke_online("install_game");
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(nlohmann::json::parse(installed.out)["installedVersion"], "1.0.0");
  // A refused manifest is reported on the error stream, so an empty one shows that the signature
  // was accepted without complaint.
  EXPECT_EQ(installed.err, "");

  // A new release published without a new signature is not offered.
  write_game_tree(dir_ / "build", 'b');
  pack("1.1.0", "deflate");
  // The refusal does not fail the command: it exits with 0, still names 1.0.0 as the latest
  // version, and says on the error stream which URL was refused and why.
  const auto unsigned_status = invoke_online("launcher_status");
  ASSERT_EQ(unsigned_status.status, 0) << unsigned_status.err;
  EXPECT_EQ(nlohmann::json::parse(unsigned_status.out)["latestVersion"], "1.0.0");
  EXPECT_EQ(unsigned_status.err,
            "Remote launcher manifest refused (bad signature): " + server.url("/manifest.local.json") + "\n");

  // Nothing is packed again here. The signature alone makes the same 1.1.0 manifest acceptable.
  sign();
  const auto updated = invoke_online("install_game");
  ASSERT_EQ(updated.status, 0) << updated.err;
  EXPECT_EQ(nlohmann::json::parse(updated.out)["installedVersion"], "1.1.0");
  EXPECT_EQ(installed_versions(), std::vector<std::string>{"1.1.0"});
}

}  // namespace
}  // namespace brackwen::release
