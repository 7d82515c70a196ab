// The built program, run as users and scripts run it: `brackwen-launcher invoke NAME`.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "launch/launch_test_support.h"
#include "install/stage/file_checks.h"
#include "net/loopback_server.h"
#include "store/install_state.h"

namespace brackwen::launch {
namespace {

using namespace brackwen::launch::testing;
using brackwen::testing::LoopbackServer;
using brackwen::testing::read_file;
using brackwen::testing::ScopedEnv;
using brackwen::testing::TempDir;
using brackwen::testing::write_file;
using nlohmann::json;

struct Finished {
  // Stays -1 as well when a signal ends the launcher, because only a normal exit sets it.
  int exit_status = -1;  // -1: killed after the time limit, or did not start
  std::string out, err;
};

// Runs the launcher with standard output and error in files (a pipe would stay open as long as
// anything it started lives). `on_start` gets the process id as soon as it exists.
Finished run_launcher(const fs::path& dir, std::vector<std::string> arguments,
                      const std::function<void(pid_t)>& on_start = {}) {
  const auto out_path = dir / "launcher.out";
  const auto err_path = dir / "launcher.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Opened in the child as descriptors 1 and 2. O_TRUNC matters because the file names are fixed,
  // so a second run in the same directory would otherwise mix with the first one's output.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string program = BRACKWEN_LAUNCHER_PROGRAM;
  // posix_spawn wants pointers to mutable characters and a null at the end. The program and
  // arguments are therefore local copies, and they must outlive the call.
  std::vector<char*> argv{program.data()};
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Finished finished;
  // posix_spawn returns an error number instead of setting errno. On failure there is no child to
  // wait for, and out and err stay empty.
  if (spawned != 0) return finished;
  // Called before the first waitpid: until the child is reaped its process id cannot pass to
  // another process, so the id handed over surely names this launcher.
  if (on_start) on_start(pid);

  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    // WNOHANG returns 0 while the child runs, which leaves room for the time limit. A return equal
    // to pid also reaps the child.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // Marks the forced kill, so that the status from the second waitpid is not taken for the
      // launcher's own result.
      status = -1;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (status != -1 && WIFEXITED(status)) finished.exit_status = WEXITSTATUS(status);
  // Read after the launcher has ended, when its own output is complete, even if something it
  // started still holds the files open.
  finished.out = read_file(out_path);
  finished.err = read_file(err_path);
  return finished;
}

class LauncherProgramTest : public ::testing::Test {
 protected:
  TempDir temp;
  // Blanks, an apostrophe and typographic quotes in the root test that paths pass unharmed through
  // the environment, the JSON reply and the start of the program.
  fs::path root = temp / "it's the \u2018launcher\u2019 root";
  fs::path records = temp / "records";
  fs::path manifest_path = temp / "manifest.local.json";
  // Set in the test process, and passed on because run_launcher spawns the launcher with the
  // current environ.
  ScopedEnv root_env{"BRACKWEN_INSTALL_ROOT", root.string()};
  ScopedEnv manifest_env{"BRACKWEN_LAUNCHER_MANIFEST", manifest_path.string()};
  ScopedEnv offline_env{"BRACKWEN_LAUNCHER_OFFLINE", "1"};
  ScopedEnv remote_env{"BRACKWEN_LAUNCHER_REMOTE_MANIFEST", std::nullopt};
  ScopedEnv records_env{"BRACKWEN_FAKE_GAME_RECORDS", records.string()};
  ScopedEnv marker_env{"BRACKWEN_FAKE_GAME_MARKER", "from-the-program-test"};

  void SetUp() override { fs::create_directories(records); }
};

TEST_F(LauncherProgramTest, InstallerRunsOnlyAfterTheLauncherHasExited) {
  LoopbackServer server;
  const std::string installer_bytes = "#!/bin/sh\n" + std::string(kFakeInstaller);
  server.routes().Get("/setup", [&](const httplib::Request&, httplib::Response& response) {
    server.count_request();
    response.set_content(installer_bytes, "application/octet-stream");
  });
  server.start();
  // The digest function reads a file, so the bytes the server will send are written to one first.
  write_file(temp / "digest-input", installer_bytes);
  const auto digest = install::sha256_file(temp / "digest-input");
  ASSERT_TRUE(digest);
  const json manifest = {
      {"releases", json::array()},
      {"launcherUpdate",
       {{"version", "0.3.2"}, {"url", server.url("/setup")}, {"sha256", *digest},
        {"size", installer_bytes.size()}}}};
  write_file(manifest_path, manifest.dump());

  const auto finished = run_launcher(temp.path(), {"invoke", "install_launcher_update"},
                                     [&](pid_t pid) { watch_process(records, pid); });
  EXPECT_EQ(finished.exit_status, 0) << finished.err;
  // The manifest gives no fileName here, and the expected name is the last segment of the URL,
  // "setup".
  const auto installer = root / "launcher" / "downloads" / "setup";
  EXPECT_EQ(finished.out, "{\"installerPath\":" + json(installer.string()).dump() +
                              ",\"message\":\"Launcher installer started\",\"ok\":true,"
                              "\"version\":\"0.3.2\"}\n");
  EXPECT_EQ(server.request_count(), 1);

  const auto ran = wait_for_files(records, "installer", 1);
  ASSERT_EQ(ran.size(), 1u);
  // "gone" covers both a reaped launcher and one that has exited but is not yet reaped, so the
  // result does not depend on how soon run_launcher polls.
  EXPECT_EQ(read_file(ran[0]), "gone\n");
}

TEST_F(LauncherProgramTest, GameKeepsRunningAfterTheLauncherHasExited) {
  const auto game_dir = root / "game" / "versions" / "1.0";
  store::InstallState state;
  state.version = "1.0";
  state.installed_at = "1";
  state.game_dir = game_dir.string();
  state.executable = "bin/game";
  state.package = {"", std::string(64, 'a'), 1};
  state.files = {{"bin/game", std::nullopt, std::string(64, 'b')}};
  ASSERT_TRUE(store::write_install_state(state));
  write_script(game_dir / "bin" / "game", kFakeGame);
  write_file(manifest_path, R"({"releases": [], "server": {"host": "h", "password": "pw"}})");
  // The game records only after the launcher has had time to exit.
  ScopedEnv delay("BRACKWEN_FAKE_GAME_DELAY", "1");

  // Returns once the launcher itself has ended. The game, still in its one-second sleep, must not
  // hold that up.
  const auto finished = run_launcher(temp.path(), {"invoke", "launch_game"});
  EXPECT_EQ(finished.exit_status, 0) << finished.err;
  EXPECT_EQ(finished.out, "{\"gamePath\":" + json((game_dir / "bin" / "game").string()).dump() +
                              ",\"message\":\"Brackwen started\",\"ok\":true}\n");
  // A limit of 0 ms scans the directory once. Finding nothing shows that the game had not yet
  // recorded when the launcher was gone, so the record awaited next was written by a game that
  // outlived it.
  EXPECT_TRUE(wait_for_files(records, "run-", 1, 0ms).empty());

  const auto runs = wait_for_files(records, "run-", 1);
  ASSERT_EQ(runs.size(), 1u);
  // The variable travels from the test through the launcher to the game, so each step has to hand
  // its environment on.
  EXPECT_EQ(recorded_value(runs[0], "marker"), "from-the-program-test");
  EXPECT_EQ(recorded_value(runs[0], "cwd"), fs::canonical(game_dir / "bin").string());
}

}  // namespace
}  // namespace brackwen::launch
