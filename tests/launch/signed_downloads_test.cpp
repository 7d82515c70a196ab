// With signed manifests the package's and the installer's digests come from the studio's
// signature, so the launcher installs or runs other bytes only when the studio signed them.
#include <gtest/gtest.h>

#include "launch/launch_test_support.h"
#include "install/install.h"
#include "install/install_fixture.h"
#include "launch/launcher_update.h"
#include "manifest/manifest_signing.h"
#include "manifest/signing_key.h"
#include "net/loopback_server.h"

namespace brackwen::launch {
namespace {

using brackwen::testing::new_signing_key;
using namespace brackwen::launch::testing;
using brackwen::testing::LoopbackServer;
using brackwen::testing::read_file;
using brackwen::testing::ScopedEnv;
using brackwen::testing::TempDir;
using brackwen::testing::write_file;
using manifest::ManifestSigningKey;
using nlohmann::json;
using install::testing::PackageEntry;

// What a game build and a launcher installer look like, genuine or forged.
struct Payload {
  std::vector<PackageEntry> entries;
  std::string zip;
  std::string installer;
};

Payload payload(const std::string& mark) {
  Payload made;
  made.entries = {PackageEntry("bin/game", "game build " + mark, 0755)};
  made.zip = install::testing::build_zip(made.entries);
  made.installer = "#!/bin/sh\n" + std::string(kFakeInstaller) + "# " + mark + "\n";
  return made;
}

class SignedDownloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.start();
    fs::create_directories(records_);
    // The local manifest trusts the studio and offers nothing of its own to install.
    write_file(local_manifest_, json{{"manifestKeys", {studio_.public_key_base64()}},
                                     {"remoteManifestUrl", server_.url("/launcher/manifest.json")},
                                     {"releases", json::array()}}
                                    .dump());
  }

  // The remote manifest that describes `described`, as the server hands it out.
  std::string manifest_for(const Payload& described) const {
    return json{{"sequence", 1},
                {"expires", "9999-12-31T23:59:59Z"},
                {"releases", {install::testing::release_json("1.0", described.zip,
                                                             server_.url("/releases/game.zip"),
                                                             described.entries)}},
                {"launcherUpdate", {{"version", "0.4.0"},
                                    {"url", server_.url("/releases/setup.run")},
                                    {"sha256", install::testing::sha256_hex(described.installer)},
                                    {"size", described.installer.size()}}}}
        .dump(1);
  }

  void serve(const std::string& manifest, const std::string& signatures, const Payload& bytes) {
    files_.replace_all({{"/launcher/manifest.json", manifest},
                        {"/launcher/manifest.json.sig", signatures},
                        {"/releases/game.zip", bytes.zip},
                        {"/releases/setup.run", bytes.installer}});
  }

  // Installs the game; gives what the installed executable holds, or the failure.
  std::string install() {
    auto installed = install::install_game();
    if (!installed) return "failed: " + installed.error();
    return read_file(root_ / "game/versions/1.0/bin/game");
  }

  // Fetches the launcher update; gives the installer that will run, or the failure. An accepted
  // installer is then run as the launcher would, once the stand-in for the launcher has ended.
  std::string update_launcher() {
    StandInLauncher launcher;
    auto reply = install_launcher_update_for(launcher.pid(), [](int) {});
    if (!reply) return "failed: " + reply.error();
    const std::string installer = read_file((*reply)["installerPath"].get<std::string>());
    watch_process(records_, launcher.pid());
    launcher.kill();
    EXPECT_EQ(wait_for_files(records_, "installer", 1).size(), 1u);
    launcher.reap();
    fs::remove(records_ / "installer");
    return installer;
  }

  TempDir temp_;
  fs::path root_ = temp_ / "root";
  fs::path records_ = temp_ / "records";
  fs::path local_manifest_ = temp_ / "local/manifest.local.json";
  ScopedEnv root_env_{"BRACKWEN_INSTALL_ROOT", root_.string()};
  ScopedEnv manifest_env_{"BRACKWEN_LAUNCHER_MANIFEST", local_manifest_.string()};
  ScopedEnv offline_env_{"BRACKWEN_LAUNCHER_OFFLINE", std::nullopt};
  ScopedEnv remote_env_{"BRACKWEN_LAUNCHER_REMOTE_MANIFEST", std::nullopt};
  ScopedEnv records_env_{"BRACKWEN_FAKE_GAME_RECORDS", records_.string()};
  LoopbackServer server_;
  brackwen::testing::ServedFiles files_{server_};
  ManifestSigningKey studio_ = new_signing_key();
};

TEST_F(SignedDownloadsTest, OtherBytesInstallOnlyUnderANewSignatureOfTheStudio) {
  const Payload genuine = payload("genuine");
  const Payload forged = payload("forged");
  const std::string genuine_manifest = manifest_for(genuine);
  const std::string forged_manifest = manifest_for(forged);
  const std::string genuine_signature = *studio_.sign(genuine_manifest) + "\n";
  const struct {
    const char* name;
    std::string manifest;
    std::string signatures;
    const Payload& bytes;
    std::string game;       // what install_game installs, or its failure
    std::string installer;  // what install_launcher_update runs, or its failure
  } cases[] = {
      {"the studio's release", genuine_manifest, genuine_signature, genuine,
       "game build genuine", genuine.installer},
      {"other bytes behind the signed manifest", genuine_manifest, genuine_signature, forged,
       "failed: Downloaded package failed verification.",
       "failed: Downloaded launcher update failed verification."},
      // The launcher falls back to its local manifest, which offers nothing.
      {"digests rewritten under the old signature", forged_manifest, genuine_signature, forged,
       "failed: Launcher manifest has no releases.", "failed: No launcher update is available."},
      {"digests rewritten and signed by another key", forged_manifest,
       *new_signing_key().sign(forged_manifest) + "\n", forged,
       "failed: Launcher manifest has no releases.", "failed: No launcher update is available."},
      {"digests rewritten and signed by the studio", forged_manifest,
       *studio_.sign(forged_manifest) + "\n", forged, "game build forged", forged.installer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    serve(c.manifest, c.signatures, c.bytes);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(install(), c.game);
    EXPECT_EQ(update_launcher(), c.installer);
    ::testing::internal::GetCapturedStderr();
  }
}

TEST_F(SignedDownloadsTest, TheShippedManifestNeverReplacesANewerInstalledRelease) {
  const Payload newer = payload("1.0");
  const Payload older = payload("0.9");
  // The shipped manifest names 0.9, downloadable from the same server.
  write_file(local_manifest_,
             json{{"manifestKeys", {studio_.public_key_base64()}},
                  {"remoteManifestUrl", server_.url("/launcher/manifest.json")},
                  {"releases", {install::testing::release_json("0.9", older.zip,
                                                               server_.url("/releases/old.zip"),
                                                               older.entries)}}}
                 .dump());
  const std::string signed_newer = manifest_for(newer);
  serve(signed_newer, *studio_.sign(signed_newer) + "\n", newer);
  files_.set("/releases/old.zip", older.zip);
  ASSERT_EQ(install(), "game build 1.0");

  // The server withholds the signed manifest and nothing signed is kept: only the shipped
  // manifest is left, and its older release must not replace the installed one.
  files_.remove("/launcher/manifest.json");
  for (const char* kept : {"manifest.remote.signed.json", "manifest.remote.signed.json.sig"}) {
    fs::remove(root_ / "launcher" / kept);
  }
  ::testing::internal::CaptureStderr();
  auto refused = install::install_game();
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Could not verify the release server; the installed version 1.0 is newer than 0.9.");
  EXPECT_EQ(read_file(root_ / "game/versions/1.0/bin/game"), "game build 1.0");
  EXPECT_FALSE(fs::exists(root_ / "game/versions/0.9"));

  // The studio's own rollback, signed with a newer sequence, still installs.
  json rollback = json::parse(manifest_for(older));
  rollback["sequence"] = 2;
  rollback["releases"][0]["package"]["url"] = server_.url("/releases/old.zip");
  const std::string signed_rollback = rollback.dump(1);
  files_.set("/launcher/manifest.json", signed_rollback);
  files_.set("/launcher/manifest.json.sig", *studio_.sign(signed_rollback) + "\n");
  ::testing::internal::CaptureStderr();
  auto rolled_back = install::install_game();
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(rolled_back) << rolled_back.error();
  EXPECT_EQ(read_file(root_ / "game/versions/1.0/bin/game"), "game build 0.9");
}

TEST_F(SignedDownloadsTest, AnInstallerWithoutSizeStopsAtTheCap) {
  const Payload genuine = payload("genuine");
  json manifest = json::parse(manifest_for(genuine));
  manifest["launcherUpdate"].erase("size");
  const std::string text = manifest.dump(1);
  serve(text, *studio_.sign(text) + "\n", genuine);
  // An endless installer; the server stops by itself once the client has gone or after 64 kB.
  files_.set("/releases/setup.run", std::string(64 * 1024, 'x'));
  StandInLauncher launcher;
  ::testing::internal::CaptureStderr();
  auto reply = install_launcher_update_for(launcher.pid(), [](int) {}, 4096);
  ::testing::internal::GetCapturedStderr();
  launcher.kill();
  launcher.reap();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Downloaded launcher update failed verification.");
  // Nothing beyond the cap (and the one byte that shows it was passed) reached the disk.
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    if (entry.is_regular_file()) EXPECT_LE(entry.file_size(), 4097u) << entry.path();
  }
}

}  // namespace
}  // namespace brackwen::launch
