/*
 * Exercises the launcher's self-update from the version check through download, verification and
 * caching to the start of the installer. A loopback server supplies the installer and counts
 * requests, which is how the tests tell a cached file from a download. A sleeping child process
 * plays the running launcher, and a callback collects exit requests so that the test process
 * itself goes on. After a successful run, a test calls watch_process and then finish_handoff,
 * which ends the child and reads whether the installer saw it gone.
 */
#include "launch/launcher_update.h"

#include <gtest/gtest.h>

#include "install/stage/file_checks.h"
#include "launch/launch_test_support.h"
#include "net/loopback_server.h"

namespace brackwen::launch {
namespace {

using namespace brackwen::launch::testing;
using brackwen::testing::LoopbackServer;
using brackwen::testing::read_file;
using brackwen::testing::ScopedEnv;
using brackwen::testing::TempDir;
using brackwen::testing::write_file;
using nlohmann::json;

// Goes through a file because the digest function takes a path, and removes it again so that it
// does not stay in the test's directory. Returns an empty string if the digest fails.
std::string sha256_of(const TempDir& temp, std::string_view bytes) {
  const auto file = temp / "digest-input";
  write_file(file, bytes);
  auto digest = install::sha256_file(file);
  fs::remove(file);
  return digest ? *digest : "";
}

// A directory that is missing or cannot be read gives an empty list and no exception, which the
// failure tests rely on. The names are sorted because directory order is unspecified.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class LauncherUpdateTest : public ::testing::Test {
 protected:
  TempDir temp;
  // The installer path reaches the hand-off with an apostrophe and a typographic quote in it.
  fs::path root = temp / "O'Brien\u2019s \u2018root\u2019";
  fs::path records = temp / "records";
  fs::path manifest_path = temp / "manifest.local.json";
  fs::path cache_dir = root / "launcher" / "downloads";
  fs::path installer = cache_dir / "Brackwen-Launcher-Setup-0.4.0.run";
  ScopedEnv root_env{"BRACKWEN_INSTALL_ROOT", root.string()};
  ScopedEnv manifest_env{"BRACKWEN_LAUNCHER_MANIFEST", manifest_path.string()};
  ScopedEnv offline_env{"BRACKWEN_LAUNCHER_OFFLINE", "1"};
  ScopedEnv remote_env{"BRACKWEN_LAUNCHER_REMOTE_MANIFEST", std::nullopt};
  ScopedEnv records_env{"BRACKWEN_FAKE_GAME_RECORDS", records.string()};
  LoopbackServer server;
  std::string installer_bytes = "#!/bin/sh\n" + std::string(kFakeInstaller);
  std::string installer_sha256;
  // One entry for each call of the exit callback. An empty list means the launcher was never asked
  // to quit.
  std::vector<int> exit_requests;

  void SetUp() override {
    fs::create_directories(records);
    installer_sha256 = sha256_of(temp, installer_bytes);
    // The handler runs on a request and reads installer_bytes then, through this, so the bytes are
    // not copied into the route.
    server.routes().Get("/dl/setup.run", [this](const httplib::Request&, httplib::Response& response) {
      server.count_request();
      response.set_content(installer_bytes, "application/octet-stream");
    });
    server.routes().Get("/dl/missing.run", [this](const httplib::Request&, httplib::Response& response) {
      server.count_request();
      response.status = 404;
    });
    server.start();
  }

  // A valid entry that tests alter one member at a time. The file name stays the same whatever the
  // version, so entries made here share one place in the cache.
  json update(std::string version = "0.4.0") const {
    return {{"version", version},
            {"fileName", "Brackwen-Launcher-Setup-0.4.0.run"},
            {"url", server.url("/dl/setup.run")},
            {"sha256", installer_sha256},
            {"size", installer_bytes.size()}};
  }

  void write_manifest(const json& launcher_update) {
    json document = {{"releases", json::array()}};
    // Null leaves the member out altogether, which is how a manifest without an update is written.
    if (!launcher_update.is_null()) document["launcherUpdate"] = launcher_update;
    write_file(manifest_path, document.dump(2));
  }

  Result<nlohmann::ordered_json> run(const StandInLauncher& launcher) {
    return install_launcher_update_for(launcher.pid(),
                                       [this](int status) { exit_requests.push_back(status); });
  }

  // Ends the stand-in launcher and waits for the installer it was waiting for.
  std::string finish_handoff(StandInLauncher& launcher) {
    EXPECT_TRUE(wait_for_files(records, "installer", 1, 300ms).empty())
        << "the installer started while the launcher was still running";
    launcher.kill();
    const auto ran = wait_for_files(records, "installer", 1);
    launcher.reap();
    const std::string state = ran.empty() ? "<installer did not run>" : read_file(ran[0]);
    // Without this, a second hand-off in the same test would find the old record and fail its
    // check that nothing has started yet.
    fs::remove(records / "installer");
    return state;
  }

  std::string expected_reply() const {
    return "{\"installerPath\":" + json(installer.string()).dump() +
           ",\"message\":\"Launcher installer started\",\"ok\":true,\"version\":\"0.4.0\"}";
  }
};

TEST_F(LauncherUpdateTest, OnlyANewerHttpUpdateProceeds) {
  const std::string not_http = "Launcher update URL must use http or https.";
  struct Case {
    const char* name;
    json launcher_update;
    std::string message;
  };
  auto with = [this](std::string version, std::string url) {
    auto entry = update(std::move(version));
    // Only the URL changes, so a refusal cannot come from the digest or the size.
    entry["url"] = std::move(url);
    return entry;
  };
  const std::string url = server.url("/dl/setup.run");
  const std::vector<Case> cases = {
      {"no update", nullptr, "No launcher update is available."},
      {"same version", update("0.3.1"), "Launcher is already up to date."},
      {"same numbers", update("0.3.1-beta"), "Launcher is already up to date."},
      {"older", update("0.3"), "Launcher is already up to date."},
      {"relative URL", with("0.3.2", "./releases/Brackwen-Launcher-Setup-0.3.1.exe"), not_http},
      {"capital scheme", with("0.3.2", "HTTP" + url.substr(4)), not_http},
      {"leading blank", with("0.3.2", " " + url), not_http},
      // Newer versions get as far as the URL check.
      {"patch newer", with("0.3.2", "ftp://x/setup"), not_http},
      {"fourth number", with("0.3.1.1", "ftp://x/setup"), not_http},
      {"prefixed", with("v0.4", "ftp://x/setup"), not_http},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_manifest(c.launcher_update);
    StandInLauncher launcher;
    auto reply = run(launcher);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.message);
  }
  EXPECT_EQ(server.request_count(), 0);
  // The root is not created by the fixture, so its absence shows that a refusal comes before
  // anything is written to disk.
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(exit_requests.empty());
}

TEST_F(LauncherUpdateTest, DownloadsVerifiesStoresAndHandsOver) {
  write_manifest(update());
  StandInLauncher first;
  auto reply = run(first);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(), expected_reply());
  // Exactly one request to exit, with status 0.
  EXPECT_EQ(exit_requests, std::vector<int>{0});
  EXPECT_EQ(server.request_count(), 1);
  EXPECT_EQ(read_file(installer), installer_bytes);
  // The installer is the sole file left, so the temporary download has been renamed or removed.
  EXPECT_EQ(names_in(cache_dir), std::vector<std::string>{installer.filename().string()});
  watch_process(records, first.pid());
  EXPECT_EQ(finish_handoff(first), "gone\n");

  // The stored installer is reused by the next update to the same name, with no request.
  StandInLauncher second;
  ASSERT_TRUE(run(second));
  // Still the single request from the first run.
  EXPECT_EQ(server.request_count(), 1);
  watch_process(records, second.pid());
  EXPECT_EQ(finish_handoff(second), "gone\n");
}

TEST_F(LauncherUpdateTest, MatchingCachedInstallerStartsWithoutARequest) {
  write_manifest(update());
  write_file(installer, installer_bytes);
  // Takes away the execute permission. The cached file must still be started, so its mode cannot
  // decide whether it runs.
  fs::permissions(installer, fs::perms(0644));
  StandInLauncher launcher;
  auto reply = run(launcher);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(), expected_reply());
  EXPECT_EQ(server.request_count(), 0);
  watch_process(records, launcher.pid());
  EXPECT_EQ(finish_handoff(launcher), "gone\n");
}

TEST_F(LauncherUpdateTest, StaleCachedInstallerIsReplacedByTheDownload) {
  write_manifest(update());
  // Differs from the manifest in both size and digest, so the name alone must not be enough for
  // reuse.
  write_file(installer, "an older installer of the same name");
  StandInLauncher launcher;
  ASSERT_TRUE(run(launcher));
  EXPECT_EQ(server.request_count(), 1);
  EXPECT_EQ(read_file(installer), installer_bytes);
  watch_process(records, launcher.pid());
  EXPECT_EQ(finish_handoff(launcher), "gone\n");
}

TEST_F(LauncherUpdateTest, RejectedDownloadIsDeletedAndFetchedAgainNextTime) {
  struct Case {
    const char* name;
    std::string sha256;
    std::optional<uint64_t> size;
  };
  std::string upper = installer_sha256;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Each case spoils one thing. The uppercase digest comes without a size, so nothing but the
  // exact, case-sensitive comparison of the digest can reject it.
  const std::vector<Case> cases = {
      {"placeholder digest", "BUILD_REQUIRED", installer_bytes.size()},
      {"size zero", installer_sha256, 0},
      {"size too small", installer_sha256, installer_bytes.size() - 1},
      {"size too large", installer_sha256, installer_bytes.size() + 1},
      {"uppercase digest", upper, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = update();
    entry["sha256"] = c.sha256;
    if (c.size) {
      entry["size"] = *c.size;
    } else {
      entry.erase("size");
    }
    write_manifest(entry);
    // The server's counter runs on across the cases, so each case counts from where it stood.
    const int before = server.request_count();
    // The second attempt shows that the rejected file was not kept: it has to cost another
    // request, giving before + 2.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      StandInLauncher launcher;
      auto reply = run(launcher);
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), "Downloaded launcher update failed verification.");
      EXPECT_EQ(server.request_count(), before + attempt);
      EXPECT_TRUE(names_in(cache_dir).empty());
    }
  }
  EXPECT_TRUE(exit_requests.empty());
}

TEST_F(LauncherUpdateTest, FailuresKeepTheLauncherRunning) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
    std::vector<std::string> left_in_cache;  // "*" stands for the temporary download
  };
  const std::vector<Case> cases = {
      {"server answers 404",
       [&] {
         auto entry = update();
         entry["url"] = server.url("/dl/missing.run");
         write_manifest(entry);
       },
       "Could not download release package: HTTP 404 Not Found", {}},
      {"install root is a file",
       [&] {
         write_manifest(update());
         // With a plain file as the root, no directory can be created below it, hence "Not a
         // directory".
         write_file(root, "not a directory");
       },
       "Could not write to the install root: Not a directory", {}},
      {"directory with content in the installer's place",
       [&] {
         write_manifest(update());
         // The file inside makes the directory impossible to replace. The download itself succeeds
         // and stays under its temporary name, which is why two names are expected in the cache.
         write_file(installer / "keep", "x");
       },
       "Could not replace cached launcher installer: Directory not empty",
       {"*", installer.filename().string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also clears what the cases put in the way: the plain file at root and the directory with
    // content.
    fs::remove_all(root);
    c.arrange();
    StandInLauncher launcher;
    auto reply = run(launcher);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.message);
    auto left = names_in(cache_dir);
    for (auto& name : left) {
      // The temporary name is the installer's name plus ".partial", shortened so that the table
      // need not spell it out.
      if (name == installer.filename().string() + ".partial") name = "*";
    }
    // Sorted again because the renaming breaks the order: "X.run" and "X.run.partial" become
    // "X.run" and "*", while the table lists "*" first.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left_in_cache);
  }
  EXPECT_TRUE(exit_requests.empty());
}

TEST_F(LauncherUpdateTest, EmptyDirectoryInTheInstallersPlaceIsReplaced) {
  write_manifest(update());
  // A rename cannot put a file over a directory, so the empty one has to be removed first. The
  // directory with content in the test above is left alone.
  fs::create_directories(installer);
  StandInLauncher launcher;
  ASSERT_TRUE(run(launcher));
  EXPECT_EQ(read_file(installer), installer_bytes);
  watch_process(records, launcher.pid());
  EXPECT_EQ(finish_handoff(launcher), "gone\n");
}

TEST(LauncherInstallerMatchesTest, SizeThenDigestDecide) {
  TempDir temp;
  const auto file = temp / "setup";
  write_file(file, "installer");
  const std::string digest = sha256_of(temp, "installer");
  struct Case {
    const char* name;
    fs::path path;
    std::optional<uint64_t> size;
    std::string sha256;
    bool matches;
  };
  // "installer" has 9 bytes, so size 8 is wrong even with the right digest, and size 9 leaves the
  // decision to the digest. Without a size, the digest alone decides.
  const std::vector<Case> cases = {
      {"match", file, 9, digest, true},
      {"no size given", file, std::nullopt, digest, true},
      {"other size", file, 8, digest, false},
      {"other digest", file, 9, std::string(64, '0'), false},
      {"missing file", temp / "missing", 9, digest, false},
      {"directory", temp.path(), std::nullopt, digest, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manifest::LauncherUpdate update{"0.4.0", std::nullopt, "http://x/setup", c.sha256, c.size};
    auto matches = launcher_installer_matches(c.path, update);
    // A missing file or a directory is an ordinary "does not match" and not an error, so the call
    // has to succeed in each case before its answer is compared.
    ASSERT_TRUE(matches) << matches.error();
    EXPECT_EQ(*matches, c.matches);
  }
}

}  // namespace
}  // namespace brackwen::launch
