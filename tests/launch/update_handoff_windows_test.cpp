// The Windows self-update hand-off as the system starts it. Wine has no PowerShell, so a program
// that records its arguments stands in for powershell.exe, found by the same search.
#include "launch/update_handoff.h"

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/path_text.h"
#include "store/paths.h"
#include "support/temp_dir.h"

namespace brackwen::launch {
namespace {

namespace fs = std::filesystem;
using brackwen::testing::ScopedCurrentDirectory;
using brackwen::testing::ScopedEnv;
using brackwen::testing::TempDir;

// PATH with `directory` searched first.
std::string search_path_with(const fs::path& directory) {
  const auto path = platform::environment_text("PATH");
  return platform::path_to_utf8(directory) + (path ? ";" + *path : "");
}

TEST(UpdateHandoffWindows, PowerShellReceivesExactlyTheHandOffArguments) {
  TempDir temp;
  const auto programs = temp / "programs";
  fs::create_directories(programs);
  fs::copy_file(BRACKWEN_ARGUMENT_RECORDER, programs / "powershell.exe");
  ScopedEnv search("PATH", search_path_with(programs));
  // The stand-in writes its record into its working directory, the launcher's.
  const auto work = temp / "work";
  fs::create_directories(work);
  ScopedCurrentDirectory inside(work);

  // An apostrophe and typographic quotes, which the script doubles, in a directory whose name no
  // ANSI code page holds; given relative, so that the script must name it in full.
  const auto folder =
      platform::path_from_utf8("J\xC3\xB6rg's \xE2\x80\x98setup\xE2\x80\x99 \xE5\xB1\xB1");
  const auto installer = fs::path("..") / folder / "BrackwenSetup.exe";
  ASSERT_TRUE(start_update_handoff(4242, installer));

  const std::string doubled_folder =
      "J\xC3\xB6rg''s \xE2\x80\x98\xE2\x80\x98setup\xE2\x80\x99\xE2\x80\x99 \xE5\xB1\xB1";
  const std::string script = "Wait-Process -Id 4242 -ErrorAction SilentlyContinue; "
                             "Start-Process -FilePath '" +
                             store::path_display_text(temp.path()) + "\\" + doubled_folder +
                             "\\BrackwenSetup.exe'";
  EXPECT_EQ(brackwen::testing::wait_for_file(work / "arguments.txt"),
            platform::path_to_utf8(work) + "\n-NoProfile\n-WindowStyle\nHidden\n-Command\n" +
                script + "\n");
}

TEST(UpdateHandoffWindows, NoPowerShellToStartIsReported) {
  TempDir temp;
  // Nothing named powershell.exe in the working directory or on the search path.
  ScopedEnv search("PATH", platform::path_to_utf8(temp.path()));
  ScopedCurrentDirectory inside(temp.path());
  const auto started = start_update_handoff(4242, temp / "BrackwenSetup.exe");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().rfind("Could not start launcher updater: ", 0), 0u) << started.error();
  EXPECT_GT(started.error().size(), std::string("Could not start launcher updater: ").size());
}

}  // namespace
}  // namespace brackwen::launch
