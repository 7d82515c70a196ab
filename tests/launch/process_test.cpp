/*
 * Starts real shell scripts in a temporary directory and checks how they were launched, then
 * checks how execute permission is added to a file. The fixture hands the fake game its records
 * directory and a marker through the environment; a test starts it, polls for its "run-" file and
 * compares the recorded directory, marker and arguments. Failing starts must give the system's
 * error text, leave no child process and leave no record.
 */
#include "platform/process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "launch/launch_test_support.h"

namespace brackwen::platform {
namespace {

using namespace brackwen::launch::testing;
using brackwen::testing::ScopedEnv;
using brackwen::testing::TempDir;

// True when this process has no child left, running or unreaped.
bool no_children_left() {
  // Only -1 with ECHILD means there are no children. A return of 0 is a child still running, and a
  // positive pid is an ended one that this very call has just reaped.
  errno = 0;
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

class ProcessTest : public ::testing::Test {
 protected:
  // Declaration order matters: records is built from temp and records_env from records, and
  // destruction runs the other way round.
  TempDir temp;
  fs::path records = temp / "records";
  ScopedEnv records_env{"BRACKWEN_FAKE_GAME_RECORDS", records.string()};
  ScopedEnv marker_env{"BRACKWEN_FAKE_GAME_MARKER", "marker-from-parent"};

  void SetUp() override { fs::create_directories(records); }
};

TEST_F(ProcessTest, StartsTheProgramDetachedWithArgumentsDirectoryAndEnvironment) {
  const auto bin = temp / "game dir" / "bin";
  write_script(bin / "game", kFakeGame);
  // A blank, an empty string, a quotation mark, a dollar sign and a star would each be changed or
  // lost if the arguments passed through a shell.
  const std::vector<std::string> arguments = {"--launcher", "two words", "", "quote\"d", "$HOME",
                                              "-", "it's *"};
  // Longer than the 250 ms allowed below, so a call that waited for the delayed script would miss
  // the bound.
  ScopedEnv delay("BRACKWEN_FAKE_GAME_DELAY", "0.3");

  const auto started_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(start_detached_process(bin / "game", arguments, bin));
  // The program is neither waited for nor left as our child to reap.
  EXPECT_LT(std::chrono::steady_clock::now() - started_at, 250ms);
  EXPECT_TRUE(no_children_left());

  const auto runs = wait_for_files(records, "run-", 1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(recorded_value(runs[0], "cwd"), fs::canonical(bin).string());
  EXPECT_EQ(recorded_value(runs[0], "marker"), "marker-from-parent");
  EXPECT_EQ(recorded_arguments(runs[0]), arguments);
}

TEST_F(ProcessTest, RelativeProgramIsFoundBeforeTheDirectoryChanges) {
  write_script(temp / "v1" / "bin" / "game", kFakeGame);
  ScopedCurrentDirectory inside(temp.path());

  // Looked up after the change of directory, the program would be sought at v1/bin/v1/bin/game and
  // the start would fail.
  ASSERT_TRUE(start_detached_process("v1/bin/game", {"x"}, fs::path("v1/bin")));
  const auto runs = wait_for_files(records, "run-", 1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(recorded_value(runs[0], "cwd"), fs::canonical(temp / "v1" / "bin").string());
  EXPECT_EQ(recorded_arguments(runs[0]), std::vector<std::string>{"x"});
}

TEST_F(ProcessTest, NeverSearchesThePath) {
  write_script(temp / "path-dir" / "plain-name", kFakeGame);
  // The only plain-name lies on this PATH and not in the current directory, so a search would find
  // it and the start would succeed.
  ScopedEnv path("PATH", (temp / "path-dir").string());
  ScopedCurrentDirectory inside(temp / "records");
  auto started = start_detached_process("plain-name", {}, std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "No such file or directory");
}

TEST_F(ProcessTest, FailuresArriveWithTheSystemsText) {
  write_script(temp / "runnable", kFakeGame);
  brackwen::testing::write_file(temp / "not-executable", "#!/bin/sh\n");
  // Executable but without a "#!" line, so the kernel refuses it. An execvp-style start would
  // instead fall back to running it through sh.
  brackwen::testing::write_file(temp / "no-interpreter", "just text\n");
  ::chmod((temp / "no-interpreter").c_str(), 0755);
  struct Case {
    const char* name;
    fs::path program;
    std::optional<fs::path> directory;
    const char* message;
  };
  // In the last case the program itself can run, so its error can come only from the missing
  // working directory.
  const std::vector<Case> cases = {
      {"missing program", temp / "missing", std::nullopt, "No such file or directory"},
      {"not executable", temp / "not-executable", std::nullopt, "Permission denied"},
      {"directory as program", temp / "records", std::nullopt, "Permission denied"},
      {"not a program", temp / "no-interpreter", std::nullopt, "Exec format error"},
      {"missing working directory", temp / "runnable", temp / "gone", "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = start_detached_process(c.program, {}, c.directory);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.message);
    EXPECT_TRUE(no_children_left());
  }
  // Waits a little, so that a script started late by one of the failing cases would still be
  // noticed.
  EXPECT_TRUE(wait_for_files(records, "run-", 1, 200ms).empty());
}

// Each class that may read also gains execute: 0640 becomes 0750, because others have no read bit
// and so get nothing.
TEST(MakeExecutableTest, AddsExecuteWhereReadable) {
  TempDir temp;
  const std::vector<std::pair<fs::perms, fs::perms>> cases = {
      {fs::perms(0644), fs::perms(0755)},
      {fs::perms(0600), fs::perms(0700)},
      {fs::perms(0640), fs::perms(0750)},
      {fs::perms(0755), fs::perms(0755)},
  };
  for (const auto& [before, after] : cases) {
    const auto file = temp / "installer";
    brackwen::testing::write_file(file, "x");
    // The same file serves each case, so its mode is set explicitly instead of being inherited
    // from the previous pass.
    fs::permissions(file, before);
    ASSERT_TRUE(make_executable(file));
    EXPECT_EQ(fs::status(file).permissions(), after);
  }
  auto missing = make_executable(temp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace brackwen::platform
