/*
 * Checks how repair_game chooses between confirming an install, restoring single files and
 * reinstalling, and that both commands answer through the command table. The repair tests first
 * install a small release in a sandbox, then alter the tree, the manifest or the state file, and
 * compare the reply with what is left on disk. File stamps taken beforehand tell a file that was
 * left alone from one written again with the same content. An empty staging directory at the end
 * shows that no work was left behind.
 */
#include "install/repair.h"

#include <gtest/gtest.h>

#include "commands/command_table.h"
#include "install/install.h"
#include "install/install_fixture.h"
#include "support/file_stamp.h"

namespace brackwen::install {
namespace {

using namespace brackwen::install::testing;
using brackwen::testing::read_file;
using brackwen::testing::file_stamp;
using brackwen::testing::write_file;

const std::vector<PackageEntry> kGame = {
    {"bin/game", "game binary"},
    {"data/a.txt", std::string(3000, 'a')},
    {"data/b.txt", "b"},
};


TEST(RepairGame, AnIntactInstallIsVerifiedWithoutWritingAnything) {
  InstallSandbox box;
  box.use_local_release("1.0", kGame);
  ASSERT_TRUE(install_game());
  const auto game_dir = box.versions() / "1.0";
  // A file the release does not list is no damage: it is neither counted, so the reply says 3 and
  // not 4, nor removed.
  write_file(game_dir / "unlisted.txt", "added by the user");
  const auto state_before = file_stamp(box.state_file());
  const auto file_before = file_stamp(game_dir / "data" / "a.txt");

  auto status = repair_game();
  ASSERT_TRUE(status) << status.error();
  const auto reply = status->to_json();
  EXPECT_EQ(reply["action"], "repair");
  EXPECT_EQ(reply["message"], "Install verified");
  EXPECT_EQ(reply["verifiedFiles"], 3);
  EXPECT_EQ(file_stamp(box.state_file()), state_before);
  EXPECT_EQ(file_stamp(game_dir / "data" / "a.txt"), file_before);
  EXPECT_EQ(read_file(game_dir / "unlisted.txt"), "added by the user");
  EXPECT_EQ(list_names(box.staging()), std::vector<std::string>{});
}

TEST(RepairGame, DamagedFilesAreRestoredInPlaceAndAnythingElseIsReinstalled) {
  struct Case {
    const char* label;
    std::function<void(const InstallSandbox&)> damage;
    bool in_place;  // only the damaged files are written; the rest of the tree stays
  };
  // The last row publishes the same files as 2.0. Every listed file on disk is still right, so the
  // version alone has to call for the reinstall.
  const std::vector<Case> cases = {
      {"nothing installed", [](const InstallSandbox& box) {
         std::filesystem::remove_all(box.root() / "game");
       }, false},
      {"listed file deleted", [](const InstallSandbox& box) {
         std::filesystem::remove(box.versions() / "1.0" / "data" / "b.txt");
       }, true},
      {"listed file changed", [](const InstallSandbox& box) {
         write_file(box.versions() / "1.0" / "data" / "b.txt", "c");
       }, true},
      // The restored file cannot be renamed over a directory: the repair falls back to a reinstall.
      {"listed file replaced by a directory", [](const InstallSandbox& box) {
         // The file must go first, since writing b.txt/inner needs a directory of that name.
         std::filesystem::remove(box.versions() / "1.0" / "data" / "b.txt");
         write_file(box.versions() / "1.0" / "data" / "b.txt" / "inner", "x");
       }, false},
      {"game directory gone", [](const InstallSandbox& box) {
         std::filesystem::remove_all(box.versions() / "1.0");
       }, false},
      {"newer release", [](const InstallSandbox& box) { box.use_local_release("2.0", kGame); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    InstallSandbox box;
    box.use_local_release("1.0", kGame);
    ASSERT_TRUE(install_game());
    write_file(box.versions() / "1.0" / "unlisted.txt", "added by the user");
    // Taken before the damage, because some cases remove this file altogether.
    const auto kept_before = file_stamp(box.versions() / "1.0" / "data" / "a.txt");
    c.damage(box);

    auto status = repair_game();
    ASSERT_TRUE(status) << status.error();
    const auto reply = status->to_json();
    EXPECT_EQ(reply["action"], "repair");
    EXPECT_EQ(reply["message"], "Repair complete");
    EXPECT_EQ(reply["verifiedFiles"], 3);
    // Read from the reply because the newer release ends at 2.0 and the other cases at 1.0. The
    // list of versions must then hold that one name, so an update also removes the older
    // directory.
    const auto version = reply["installedVersion"].get<std::string>();
    EXPECT_EQ(list_names(box.versions()), std::vector<std::string>{version});
    EXPECT_EQ(read_file(box.versions() / version / "data" / "b.txt"), "b");
    EXPECT_EQ(list_names(box.staging()), std::vector<std::string>{});
    // A reinstall replaces the whole tree, files the user added included.
    EXPECT_EQ(std::filesystem::exists(box.versions() / version / "unlisted.txt"), c.in_place);
    // A reinstall writes a.txt anew, so its stamp can be expected to survive only a repair in
    // place.
    if (c.in_place) {
      EXPECT_EQ(file_stamp(box.versions() / version / "data" / "a.txt"), kept_before);
    }
  }
}

TEST(RepairGame, FailuresOfTheQuickCheckAreReportedWithoutReinstalling) {
  InstallSandbox box;
  const std::string zip = build_zip(kGame);
  const std::string url = box.place_package("game.zip", zip);
  auto release = release_json("1.0", zip, url, kGame);
  box.write_manifest({release});
  ASSERT_TRUE(install_game());

  // The installed tree is intact; what fails is the check itself, which has no list to compare the
  // tree with.
  release["package"].erase("files");
  box.write_manifest({release});
  auto no_list = repair_game();
  ASSERT_FALSE(no_list);
  EXPECT_EQ(no_list.error(), "Release package file manifest is empty.");

  release["package"]["files"] = nlohmann::json::array({{{"path", "../x"}, {"sha256", "0"}}});
  box.write_manifest({release});
  auto unsafe = repair_game();
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error(), "Unsafe path: ../x");

  // An unfinished JSON object. The manifest still lists the unsafe path from the step before, so
  // getting the parse error instead shows that the state is read before the listed paths are
  // checked.
  write_file(box.state_file(), "{");
  auto unreadable = repair_game();
  ASSERT_FALSE(unreadable);
  // rfind with position 0 tests for a prefix; the rest of the message is the parser's own wording
  // and is not pinned down.
  EXPECT_EQ(unreadable.error().rfind("Could not parse install state: ", 0), 0u) << unreadable.error();
  EXPECT_EQ(list_names(box.staging()), std::vector<std::string>{});
}

// Fills the parameter the command table needs; a request to exit is ignored, so it could not end
// the test run.
class NoApplication : public commands::Application {
 public:
  void request_exit(int) override {}
};

// Stands in for a real window: every call does nothing and returns a default Status.
class NoWindow : public commands::LauncherWindow {
 public:
  Status begin_move_drag() override { return {}; }
  Status minimize() override { return {}; }
  Status request_close() override { return {}; }
};

TEST(PackageCommands, InstallAndRepairAnswerWithTheStatusRecord) {
  InstallSandbox box;
  box.use_local_release("1.0", kGame);
  NoApplication application;
  NoWindow window;
  const auto& table = commands::launcher_command_table();
  auto installed = table.run("install_game", application, window);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ((*installed)["message"], "Update installed");
  auto repaired = table.run("repair_game", application, window);
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ((*repaired)["message"], "Install verified");

  // A manifest without releases makes the install fail, and the table must hand that error on as
  // it is instead of a status record.
  box.write_manifest({});
  auto refused = table.run("install_game", application, window);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Launcher manifest has no releases.");
}

}  // namespace
}  // namespace brackwen::install
