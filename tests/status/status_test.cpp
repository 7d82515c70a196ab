/*
 * Runs scan_status() against a real manifest file and a real install record in a temporary
 * directory, with environment variables pointing the launcher at both and keeping it offline. Each
 * test writes the manifest, optionally records an install, scans, then checks the returned status
 * or its JSON form. The manifest must be in place before the scan, and loops that scan repeatedly
 * rewrite whatever the next case depends on. Between them the tests cover when an update is
 * offered, how an install is recognised as present, and which error text comes out.
 */
#include "status/status.h"

#include <gtest/gtest.h>

#include "store/install_state.h"
#include "support/temp_dir.h"

namespace brackwen::status {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

class StatusScan : public ::testing::Test {
 protected:
  // Both arguments are spliced into raw JSON, so they carry their own commas: launcher_update ends
  // with one because "releases" follows it, while package_extra begins with one because it follows
  // "executable". Release 0.4.77-alpha is listed first and 9.9 second. The tests expect the first
  // as latest, which shows that list position decides and not the higher number.
  void write_manifest(const std::string& launcher_update, const std::string& package_extra = "") {
    testing::write_file(dir_ / "manifest.local.json", R"({"channelLabel":"Online Alpha",)" +
                                                          launcher_update + R"("releases":[
      {"version":"0.4.77-alpha","package":{"url":"./p.zip","sha256":"abc","executable":"bin/game")" +
                                                          package_extra + R"(}},
      {"version":"9.9","package":{"url":"./q.zip","sha256":"def","executable":"game"}}]})");
  }

  // Writes the record through the store's own writer, so it lands under the root named by root_.
  // With create_executable false the record exists but the game file does not, which is how a
  // deleted game is staged.
  void install(const std::string& version, const std::string& sha256, const std::string& executable,
               bool create_executable = true) {
    store::InstallState state;
    state.version = version;
    state.installed_at = "1752333765";
    state.game_dir = (dir_ / "root/game/versions" / version).string();
    state.executable = executable;
    state.package = {"p.zip", sha256, 10};
    state.files = {{"bin/game", 1, "x"}};
    // ASSERT_TRUE returns from the enclosing function on failure, so this helper has to return
    // void, and a failure here leaves the helper but not the calling test.
    ASSERT_TRUE(store::write_install_state(state));
    if (create_executable) testing::write_file(state.game_dir + "/" + executable, "#!/bin/sh\n");
  }

  // Must stay the first member: members are initialised in declaration order, and manifest_ and
  // root_ build their values from dir_.
  TempDir dir_;
  ScopedEnv manifest_{"BRACKWEN_LAUNCHER_MANIFEST", (dir_ / "manifest.local.json").string()};
  ScopedEnv root_{"BRACKWEN_INSTALL_ROOT", (dir_ / "root").string()};
  ScopedEnv offline_{"BRACKWEN_LAUNCHER_OFFLINE", "1"};
};

// The whole dump is compared, so adding, renaming or reordering a member fails here. With no
// launcherUpdate in the manifest, the latest launcher version equals the running one, 0.3.1, a
// number that is spelled out in the expected text.
TEST_F(StatusScan, NothingInstalledReportsTheLatestReleaseInFixedMemberOrder) {
  write_manifest("", R"(,"size":165509757)");
  auto status = scan_status();
  ASSERT_TRUE(status) << status.error();
  // As a JSON string: Windows paths hold backslashes.
  const std::string root = nlohmann::json((dir_ / "root").string()).dump();
  EXPECT_EQ(status->to_json().dump(),
            R"({"ok":true,"channelLabel":"Online Alpha","installRoot":)" + root +
                R"(,"gameExists":false,"gamePath":"","installedVersion":"","latestVersion":"0.4.77-alpha",)"
                R"("updateAvailable":true,"detectedVersion":"","installedAt":"","packageSize":165509757,)"
                R"("packageSha256":"abc","installedPackageSha256":"","launcherVersion":"0.3.1",)"
                R"("latestLauncherVersion":"0.3.1","launcherUpdateAvailable":false})");
}

// Version and digest both match the first release and the executable exists, so nothing is
// offered. The manifest gives no package size, which reads as 0.
TEST_F(StatusScan, InstalledLatestReleaseIsCurrent) {
  write_manifest("");
  install("0.4.77-alpha", "abc", "bin/game");
  auto status = scan_status("repair", StatusOutcome{"Install verified", 1});
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->game_exists);
  EXPECT_FALSE(status->update_available);
  // Compared as paths, since Windows joins with "\\" where the test wrote "/".
  EXPECT_EQ(std::filesystem::path(status->game_path).lexically_normal(),
            (dir_ / "root/game/versions/0.4.77-alpha/bin/game").lexically_normal());
  EXPECT_EQ(status->package_size, 0u);
  const auto json = status->to_json();
  EXPECT_EQ(json["detectedVersion"], "0.4.77-alpha");
  EXPECT_EQ(json["installedAt"], "1752333765");
  // The outcome passed to scan_status() is appended after the scan's own members, so the test
  // compares only the end of the dump.
  const std::string tail = R"("action":"repair","message":"Install verified","verifiedFiles":1})";
  EXPECT_EQ(json.dump().substr(json.dump().size() - tail.size()), tail);
}

// Without manifest keys an update means "not identical", not "newer": 0.5.0 installed against
// 0.4.77-alpha still offers one. Digests compare by exact case, so "ABC" differs from "abc".
TEST_F(StatusScan, AnyDifferenceOffersAnUpdate) {
  write_manifest("");
  struct Case {
    const char* name;
    std::string version, sha256;
    bool create_executable;
  };
  const Case cases[] = {
      {"other digest", "0.4.77-alpha", "ABC", true},
      {"newer record", "0.5.0", "abc", true},
      {"executable deleted", "0.4.77-alpha", "abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first and third cases share a version directory. Without this removal, bin/game from the
    // first would still be there when the third expects it to be gone.
    std::filesystem::remove_all(dir_ / "root");
    install(c.version, c.sha256, "bin/game", c.create_executable);
    auto status = scan_status();
    ASSERT_TRUE(status) << status.error();
    EXPECT_TRUE(status->update_available);
    EXPECT_EQ(status->game_exists, c.create_executable);
    // A record whose executable is missing counts as no install, so its version is reported as
    // empty although current.json still names 0.4.77-alpha.
    if (!c.create_executable) {
      EXPECT_EQ(status->installed_version, "");
    }
  }
}

// Cases are measured against the launcher's own 0.3.1. "0.3.1-hotfix" and "0.3.01" both reduce to
// 0, 3, 1 and tie, "1" wins on its first number and "0.3" falls short. The manifest's text is
// reported unchanged even when no update is offered.
TEST_F(StatusScan, LauncherUpdateFollowsTheVersionOrder) {
  const std::pair<const char*, bool> cases[] = {
      {"0.3.2", true}, {"0.3.1-hotfix", false}, {"0.3.01", false}, {"1", true}, {"0.3", false}};
  for (const auto& [version, available] : cases) {
    SCOPED_TRACE(version);
    write_manifest(std::string(R"("launcherUpdate":{"version":")") + version +
                   R"(","url":"https://h/s.exe","sha256":"x"},)");
    auto status = scan_status();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->latest_launcher_version, version);
    EXPECT_EQ(status->launcher_update_available, available);
  }
}

TEST_F(StatusScan, Failures) {
  testing::write_file(dir_ / "manifest.local.json", R"({"releases":[]})");
  auto empty = scan_status();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Launcher manifest has no releases.");

  // A usable manifest is restored first, so the next two errors can only come from the install
  // record.
  write_manifest("");
  // No executable is created, since "../escape" would land outside the version directory. The path
  // is refused all the same.
  install("0.4.77-alpha", "abc", "../escape", false);
  auto escape = scan_status();
  ASSERT_FALSE(escape);
  EXPECT_EQ(escape.error(), "Unsafe path: ../escape");

  testing::write_file(dir_ / "root/game/current.json", "{");
  auto broken = scan_status();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("Could not parse install state: ", 0), 0u);
}

// The digest is the same in each case, so only the versions differ. In signed mode 1.1 installed
// against 0.4.77-alpha offers nothing and 1.1 itself is reported as latest; without keys the same
// install is offered the older release.
TEST_F(StatusScan, TheShippedManifestInSignedModeNeverOffersAnOlderRelease) {
  // Offline, the shipped manifest is the effective one; listing a key puts it in signed mode.
  const std::string key = R"("manifestKeys":["AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="],)";
  const struct {
    const char* name;
    std::string manifest_prefix;
    std::string installed;
    bool update_available;
    std::string latest;
    bool told;
  } cases[] = {
      {"signed, newer installed", key, "1.1", false, "1.1", true},
      {"signed, older installed", key, "0.4.1", true, "0.4.77-alpha", false},
      {"unsigned, newer installed", "", "1.1", true, "0.4.77-alpha", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_manifest(c.manifest_prefix);
    install(c.installed, "abc", "bin/game");
    auto status = scan_status();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->update_available, c.update_available);
    EXPECT_EQ(status->latest_version, c.latest);
    const auto record = status->to_json();
    // The member is left out entirely when there is nothing to tell, so the test checks for its
    // presence and not for a false value.
    EXPECT_EQ(record.contains("releaseServerUnverified"), c.told);
    if (c.told) {
      EXPECT_EQ(record["releaseServerUnverified"], true);
    }
  }
}

}  // namespace
}  // namespace brackwen::status
