/*
 * Runs launch_game() in the test process against a temporary install root and checks its reply and
 * the process it starts. The fixture points the launcher at its own root and manifest through
 * environment variables, and install() puts a shell script where the game would be. That script
 * writes its directory, one variable and its arguments to a file under records, which the tests
 * wait for and read back. Refusals are checked the other way round: an exact error, an unchanged
 * state file and no record.
 */
#include "launch/game_launch.h"

#include <gtest/gtest.h>

#include "launch/launch_test_support.h"
#include "store/install_state.h"
#include "store/paths.h"

namespace brackwen::launch {
namespace {

using namespace brackwen::launch::testing;
using brackwen::testing::read_file;
using brackwen::testing::ScopedEnv;
using brackwen::testing::TempDir;
using brackwen::testing::write_file;
using nlohmann::json;

constexpr std::string_view kPasswordPrefix = "--brackwen-connect-password=";

// Argument lists for failure output, the password's value hidden.
std::string shown(const std::vector<std::string>& arguments) {
  std::string text;
  for (const auto& argument : arguments) {
    if (!text.empty()) text += " | ";
    // Keeps the prefix visible, so a list without a password argument still reads differently from
    // one that has it.
    text += argument.starts_with(kPasswordPrefix) ? std::string(kPasswordPrefix) + "<hidden>" : argument;
  }
  return text;
}

class LaunchGameTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of declaration, so temp has to stay ahead of the paths
  // built from it, and those paths ahead of the environment variables that carry them.
  TempDir temp;
  fs::path root = temp / "root";
  fs::path records = temp / "records";
  fs::path manifest_path = temp / "manifest" / "manifest.local.json";
  fs::path game_dir = root / "game" / "versions" / "0.4.77-alpha";
  ScopedEnv root_env{"BRACKWEN_INSTALL_ROOT", root.string()};
  ScopedEnv manifest_env{"BRACKWEN_LAUNCHER_MANIFEST", manifest_path.string()};
  ScopedEnv offline_env{"BRACKWEN_LAUNCHER_OFFLINE", "1"};
  ScopedEnv remote_env{"BRACKWEN_LAUNCHER_REMOTE_MANIFEST", std::nullopt};
  ScopedEnv records_env{"BRACKWEN_FAKE_GAME_RECORDS", records.string()};
  ScopedEnv marker_env{"BRACKWEN_FAKE_GAME_MARKER", "launched-by-test"};
  ScopedEnv delay_env{"BRACKWEN_FAKE_GAME_DELAY", std::nullopt};

  void SetUp() override {
    // The fake game redirects its output into this directory and does not create it, so without it
    // no record would appear.
    fs::create_directories(records);
    // A copy, so that tests can overwrite or break the manifest without touching the default one.
    write_file(manifest_path, read_file(BRACKWEN_DEFAULT_MANIFEST));
  }

  json default_manifest() const { return json::parse(read_file(BRACKWEN_DEFAULT_MANIFEST)); }

  void write_manifest(const json& document) { write_file(manifest_path, document.dump(2)); }

  // Writes the install state alone and no program, which lets a test record an executable that is
  // missing, is a directory or has a refused path.
  void write_state(const std::string& game_dir_text, const std::string& executable,
                   const std::string& version = "0.4.77-alpha") {
    store::InstallState state;
    state.version = version;
    state.installed_at = "1783870965";
    state.game_dir = game_dir_text;
    state.executable = executable;
    // The digests are runs of one letter, not computed from the script that install() writes, so
    // the launches that succeed here do not depend on files matching their recorded digests.
    state.package = {"brackwen-client.zip", std::string(64, 'a'), 10};
    state.files = {{"bin/game", std::nullopt, std::string(64, 'b')}};
    ASSERT_TRUE(store::write_install_state(state));
  }

  // Installs the fake game under `executable` of the version directory.
  fs::path install(const std::string& executable, const std::string& version = "0.4.77-alpha") {
    // The state keeps the executable exactly as given, backslashes included, while the script goes
    // to the matching path with forward slashes: "bin\game" is recorded and bin/game is written. A
    // different version changes the state only; the directory stays the same.
    write_state(game_dir.string(), executable, version);
    std::string portable = executable;
    std::replace(portable.begin(), portable.end(), '\\', '/');
    const auto program = game_dir / portable;
    write_script(program, kFakeGame);
    return program;
  }

  // Runs the command and waits for the game's record.
  fs::path launch_and_wait() {
    // Clears earlier records first, so the one found below belongs to this launch even when a test
    // launches several times.
    fs::remove_all(records);
    fs::create_directories(records);
    auto reply = launch_game();
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and this
    // function returns a path.
    EXPECT_TRUE(reply) << (reply ? "" : reply.error());
    const auto runs = wait_for_files(records, "run-", 1);
    EXPECT_EQ(runs.size(), 1u);
    return runs.empty() ? fs::path() : runs[0];
  }

  // A passing check takes the full 300 ms, since wait_for_files returns early only when a record
  // turns up.
  void expect_no_game_started() { EXPECT_TRUE(wait_for_files(records, "run-", 1, 300ms).empty()); }
};

TEST_F(LaunchGameTest, DefaultManifestStartsTheGameInItsDirectoryWithSixArguments) {
  // A Windows-style separator in the recorded executable names a subdirectory here too.
  const auto program = install("bin\\game");

  auto reply = launch_game();
  ASSERT_TRUE(reply) << reply.error();
  const std::string text = reply->dump();
  // Compares the whole text, which fixes the order of the members too. The path goes through json
  // so that it is escaped as in the reply, and it has forward slashes although the state holds a
  // backslash.
  EXPECT_EQ(text, "{\"gamePath\":" + json(program.string()).dump() +
                      ",\"message\":\"Brackwen started\",\"ok\":true}");
  EXPECT_EQ(text.find("quartz-pebble7"), std::string::npos);

  const auto runs = wait_for_files(records, "run-", 1);
  ASSERT_EQ(runs.size(), 1u);
  // The script prints pwd -P, which resolves symbolic links, so the expected path has to be
  // canonical as well.
  EXPECT_EQ(recorded_value(runs[0], "cwd"), fs::canonical(game_dir / "bin").string());
  EXPECT_EQ(recorded_value(runs[0], "marker"), "launched-by-test");
  const std::vector<std::string> expected = {
      "--launcher", "--launcher-channel=alpha", "--brackwen-connect=alpha.brackwen.example",
      "--brackwen-port=24560", "--brackwen-transport=websocket",
      "--brackwen-connect-password=quartz-pebble7"};
  const auto arguments = recorded_arguments(runs[0]);
  EXPECT_EQ(shown(arguments), shown(expected));
  EXPECT_TRUE(arguments == expected) << "the password argument differs";
}

TEST_F(LaunchGameTest, ManifestServerDecidesTheArguments) {
  install("game");
  struct Case {
    const char* name;
    json server;  // null: no server member
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"no server", nullptr, {"--launcher", "--launcher-channel=alpha"}},
      {"blank host", {{"host", "   "}, {"port", 9000}, {"transport", "ws"}, {"password", "pw"}},
       {"--launcher", "--launcher-channel=alpha"}},
      {"trimmed, default port, no transport",
       {{"host", "  play.example  "}, {"transport", " "}, {"password", " pw "}},
       {"--launcher", "--launcher-channel=alpha", "--brackwen-connect=play.example",
        "--brackwen-port=24560", "--brackwen-connect-password=pw"}},
      {"null members are absent", {{"host", "h"}, {"port", nullptr}, {"password", nullptr}},
       {"--launcher", "--launcher-channel=alpha", "--brackwen-connect=h", "--brackwen-port=24560"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the default document in each round, so a server erased or replaced by one case
    // does not carry over to the next.
    auto document = default_manifest();
    if (c.server.is_null()) {
      document.erase("server");
    } else {
      // Replaces the whole object instead of merging into it. In the cases without a port, 24560
      // therefore comes from the launcher's default and not from the manifest.
      document["server"] = c.server;
    }
    write_manifest(document);
    const auto run = launch_and_wait();
    const auto arguments = recorded_arguments(run);
    EXPECT_EQ(shown(arguments), shown(c.expected));
    EXPECT_TRUE(arguments == c.expected) << "the password argument differs";
  }
}

TEST_F(LaunchGameTest, EveryLaunchStartsAnotherProcess) {
  install("bin/game");
  ASSERT_TRUE(launch_game());
  ASSERT_TRUE(launch_game());
  // Waits for both records, which have separate names because the script puts its own process id
  // in the file name.
  const auto runs = wait_for_files(records, "run-", 2);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[0].filename(), runs[1].filename());
}

TEST_F(LaunchGameTest, ComparesNoVersionsAndNeedsNoRelease) {
  install("game", "0.1.0");
  auto document = default_manifest();
  // With no releases listed and 0.1.0 recorded as installed, nothing in the manifest matches the
  // installed version, and the game must start all the same.
  document["releases"] = json::array();
  write_manifest(document);
  EXPECT_EQ(recorded_value(launch_and_wait(), "marker"), "launched-by-test");
}

TEST_F(LaunchGameTest, RefusalsStartNothingAndChangeNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;  // a trailing "*" matches any rest
  };
  const auto state_path = root / "game" / "current.json";
  const std::vector<Case> cases = {
      {"nothing installed", [] {}, "Brackwen is not installed."},
      {"executable deleted",
       [&] { fs::remove(install("bin/game")); },
       "Brackwen is not installed."},
      {"directory in place of the executable",
       [&] {
         write_state(game_dir.string(), "bin");
         fs::create_directories(game_dir / "bin");
       },
       "Brackwen is not installed."},
      {"parent reference", [&] { write_state(game_dir.string(), "../game"); },
       "Unsafe path: ../game"},
      {"absolute executable", [&] { write_state(game_dir.string(), "/bin/sh"); },
       "Unsafe absolute path: /bin/sh"},
      {"drive-relative executable", [&] { write_state(game_dir.string(), "C:game.exe"); },
       "Unsafe path: C:game.exe"},
      {"unreadable state", [&] { write_file(state_path, "{\"version\":"); },
       "Could not parse install state: *"},
      {"broken manifest", [&] { install("game"); write_file(manifest_path, "{"); },
       "Could not parse launcher manifest: *"},
      {"program that cannot run",
       [&] { fs::permissions(install("game"), fs::perms(0644)); },
       "Could not start Brackwen: Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the state and game left by the case before. The manifest is written again because
    // one case breaks it.
    fs::remove_all(root);
    write_file(manifest_path, read_file(BRACKWEN_DEFAULT_MANIFEST));
    c.arrange();
    // Existence is compared apart from the content, so that a refusal which created an empty state
    // file would still be noticed.
    const bool had_state = fs::exists(state_path);
    const auto state_before = read_file(state_path);

    auto reply = launch_game();
    ASSERT_FALSE(reply);
    if (c.message.ends_with("*")) {
      // Drops the final "*" and compares the fixed part only, as the rest is the JSON parser's own
      // wording.
      EXPECT_TRUE(reply.error().starts_with(c.message.substr(0, c.message.size() - 1))) << reply.error();
    } else {
      EXPECT_EQ(reply.error(), c.message);
    }
    EXPECT_EQ(fs::exists(state_path), had_state);
    EXPECT_EQ(read_file(state_path), state_before);
  }
  // One wait serves the whole table: records lies outside root and is not cleared between cases,
  // so a game started by an earlier case would show here too.
  expect_no_game_started();
}

TEST_F(LaunchGameTest, ExecutableWithoutParentHasNoWorkingDirectory) {
  // An empty install root puts everything under the current directory, and an empty gameDir
  // leaves the executable a bare name.
  ScopedCurrentDirectory inside(temp.path());
  ScopedEnv empty_root("BRACKWEN_INSTALL_ROOT", "");
  write_state("", "brackwen");
  // The program does exist in the current directory, so the refusal comes from the bare name
  // having no parent path and not from a missing file.
  write_script(temp / "brackwen", kFakeGame);

  auto reply = launch_game();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Could not resolve game working directory.");
  expect_no_game_started();
}

}  // namespace
}  // namespace brackwen::launch
