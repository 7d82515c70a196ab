#include "install/install_session.h"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "install/install.h"
#include "install/install_fixture.h"
#include "install/repair.h"
#include "platform/file_lock.h"

namespace brackwen::install {
namespace {

using namespace brackwen::install::testing;
using brackwen::testing::read_file;
using brackwen::testing::write_file;
namespace fs = std::filesystem;

const std::vector<PackageEntry> kGame = {{"bin/game", "#!/bin/sh\n"}, {"data/a.txt", "alpha"}};

constexpr const char* kBusy =
    "Another Brackwen launcher is installing. Try again when it has finished.";

// While another launcher holds the lock, installing and repairing give up after a short wait and
// touch nothing; reading needs no lock.
TEST(InstallSession, ASecondInstallerWaitsBrieflyThenGivesUp) {
  InstallSandbox box;
  box.use_local_release("1.0", kGame);
  fs::create_directories(box.root() / "launcher");
  auto held = platform::FileLock::acquire(box.root() / "launcher" / "install.lock",
                                          std::chrono::milliseconds(0));
  ASSERT_TRUE(held && *held);

  const auto started = std::chrono::steady_clock::now();
  auto installed = install_game();
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), kBusy);
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
  EXPECT_LT(waited, std::chrono::seconds(4));
  auto repaired = repair_game();
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error(), kBusy);
  EXPECT_FALSE(fs::exists(box.root() / "game"));

  held->reset();
  EXPECT_TRUE(install_game());
}

// A lock that cannot be taken for any other reason than another launcher is no lock at all:
// installing and repairing refuse, writing nothing, rather than run unguarded.
TEST(InstallSession, ALockFileThatCannotBeOpenedStopsInstallerAndRepair) {
  InstallSandbox box;
  box.use_local_release("1.0", kGame);
  fs::create_directories(box.root() / "launcher" / "install.lock");

  for (const auto& command : {install_game, repair_game}) {
    auto outcome = command();
    ASSERT_FALSE(outcome);
#ifdef _WIN32
    // The system's own words for it vary with its language.
    EXPECT_EQ(outcome.error().rfind("Could not lock the install root: ", 0), 0u) << outcome.error();
#else
    EXPECT_EQ(outcome.error(), "Could not lock the install root: Is a directory");
#endif
  }
  EXPECT_FALSE(fs::exists(box.root() / "game"));
  EXPECT_EQ(list_names(box.root() / "launcher"), std::vector<std::string>{"install.lock"});
}

// What a launcher killed in the middle of an update leaves: its installed version moved aside
// for a replacement that never arrived, a half-unpacked stage, a cut download and temporary
// record files. The next installer puts the version back and clears the rest, but keeps a
// partial download to be resumed.
TEST(InstallSession, RecoveryUndoesAKilledUpdate) {
  InstallSandbox box;
  box.use_local_release("1.0", kGame);
  ASSERT_TRUE(install_game());
  const auto installed = tree_contents(box.versions() / "1.0");
  fs::rename(box.versions() / "1.0", box.staging() / "1.0.previous");
  write_file(box.staging() / "2.0-1700000000000" / "data" / "half", "half");
  write_file(box.downloads() / "game.zip.download-1700000000000", "cut");
  write_file(box.downloads() / "game.zip", "a cached package stays");
  write_file(box.downloads() / "next.zip.partial", "resumable");
  write_file(box.downloads() / "next.zip.partial.json", "{}");
  // Written by processes that are gone (no process id reaches a billion).
  write_file(box.root() / "game" / "current.json.tmp-999999999-8", "{");
  write_file(box.root() / "launcher" / "manifest.remote.cached.json.tmp-999999999-8", "{");
  // A command that is still running may be writing the manifest cache; its file stays.
  const std::string live_temp =
      "manifest.remote.cached.json.tmp-" + std::to_string(::getpid()) + "-9";
  write_file(box.root() / "launcher" / live_temp, "{");

  ::testing::internal::CaptureStderr();
  auto session = InstallSession::begin();
  const std::string notes = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(session) << session.error();
  EXPECT_EQ(notes,
            "Recovery: put back version 1.0, which an interrupted install had moved aside.\n"
            "Recovery: removed 4 leftovers of an interrupted launcher run.\n");
  EXPECT_EQ(tree_contents(box.versions() / "1.0"), installed);
  EXPECT_EQ(list_names(box.staging()), std::vector<std::string>{});
  EXPECT_EQ(list_names(box.downloads()),
            (std::vector<std::string>{"game.zip", "next.zip.partial", "next.zip.partial.json"}));
  EXPECT_EQ(list_names(box.root() / "game"),
            (std::vector<std::string>{"current.json", "staging", "versions"}));
  EXPECT_EQ(list_names(box.root() / "launcher"),
            (std::vector<std::string>{"downloads", "install.lock", live_temp}));
}

// Killed after the new tree was renamed in: the old tree waiting in staging is simply removed.
TEST(InstallSession, RecoveryDropsAnOldTreeWhoseReplacementArrived) {
  InstallSandbox box;
  box.use_local_release("1.0", kGame);
  ASSERT_TRUE(install_game());
  write_file(box.staging() / "1.0.previous" / "data" / "a.txt", "old");

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(InstallSession::begin());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Recovery: removed 1 leftover of an interrupted launcher run.\n");
  EXPECT_EQ(read_file(box.versions() / "1.0" / "data" / "a.txt"), "alpha");
  EXPECT_EQ(list_names(box.staging()), std::vector<std::string>{});
}

}  // namespace
}  // namespace brackwen::install
