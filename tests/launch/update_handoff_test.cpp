#include "launch/update_handoff.h"

#include <gtest/gtest.h>

#include "launch/launch_test_support.h"

namespace brackwen::launch {
namespace {

using namespace brackwen::launch::testing;
using brackwen::testing::ScopedEnv;
using brackwen::testing::TempDir;

TEST(UpdateHandoffTest, PidAndPathArePositionalParameters) {
  const auto arguments = update_handoff_arguments(4242, "/home/o'neil/$(x)/setup");
  ASSERT_EQ(arguments.size(), 5u);
  EXPECT_EQ(arguments[0], "-c");
  // The script text stays the same for any pid. After -c and the script, "sh" becomes $0, the pid
  // $1 and the path $2, so the shell never parses the path as code.
  EXPECT_EQ(arguments[1].find("4242"), std::string::npos);
  EXPECT_EQ(arguments[2], "sh");
  EXPECT_EQ(arguments[3], "4242");
  EXPECT_EQ(arguments[4], "/home/o'neil/$(x)/setup");
}

TEST(UpdateHandoffTest, InstallerRunsOnlyAfterTheLauncherHasEnded) {
  TempDir temp;
  // Quotes, a command substitution and blanks in the path must reach the installer untouched.
  const auto dir = temp / "it's \u2018quoted\u2019 $(touch pwned) dir";
  const auto installer = dir / "Setup 1.0.run";
  brackwen::testing::write_file(installer, "#!/bin/sh\n" + std::string(kFakeInstaller));
  // Starts without execute permission, so the 0755 seen after the hand-off shows that the call
  // added it.
  fs::permissions(installer, fs::perms(0644));
  const auto records = temp / "records";
  fs::create_directories(records);
  // If the path's command substitution were expanded, touch would create "pwned" here, where the
  // last check looks.
  ScopedCurrentDirectory inside(temp.path());

  StandInLauncher launcher;
  ASSERT_GT(launcher.pid(), 0);
  ScopedEnv records_env("BRACKWEN_FAKE_GAME_RECORDS", records.string());
  watch_process(records, launcher.pid());

  ASSERT_TRUE(start_update_handoff(launcher.pid(), installer));
  EXPECT_TRUE(fs::status(installer).permissions() == fs::perms(0755));
  EXPECT_TRUE(wait_for_files(records, "installer", 1, 500ms).empty())
      << "the installer started while the launcher was still running";

  // Exited but not yet reaped counts as ended.
  launcher.kill();
  // Reaping comes after this wait on purpose: a hand-off that took an unreaped process for a
  // running one would never start the installer, and the wait would find nothing.
  const auto ran = wait_for_files(records, "installer", 1);
  launcher.reap();
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(brackwen::testing::read_file(ran[0]), "gone\n");
  EXPECT_FALSE(fs::exists(temp / "pwned"));
}

TEST(UpdateHandoffTest, EndedLauncherStartsTheInstallerAtOnce) {
  TempDir temp;
  const auto installer = temp / "setup";
  write_script(installer, kFakeInstaller);
  const auto records = temp / "records";
  fs::create_directories(records);
  StandInLauncher launcher;
  // Once reaped, this pid no longer names a process at all, unlike the killed but unreaped one in
  // the previous test.
  const pid_t ended = launcher.pid();
  launcher.kill();
  launcher.reap();
  ScopedEnv records_env("BRACKWEN_FAKE_GAME_RECORDS", records.string());
  watch_process(records, ended);

  ASSERT_TRUE(start_update_handoff(ended, installer));
  EXPECT_EQ(wait_for_files(records, "installer", 1, 3000ms).size(), 1u);
}

TEST(UpdateHandoffTest, MissingInstallerFailsWithSystemText) {
  TempDir temp;
  // Pid 1 keeps running, so the error has to come from the missing installer before any waiting
  // begins.
  auto started = start_update_handoff(1, temp / "missing");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Could not start launcher updater: No such file or directory");
}

}  // namespace
}  // namespace brackwen::launch
