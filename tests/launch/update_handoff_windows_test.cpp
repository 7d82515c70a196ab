// The Windows self-update hand-off as the system starts it. A program that records its arguments
// stands in for powershell.exe, put where the launcher looks for it: under the system directory,
// which a test can write only under Wine.
#include "launch/update_handoff.h"

#include <optional>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "store/paths.h"
#include "support/temp_dir.h"

namespace brackwen::launch {
namespace {

namespace fs = std::filesystem;
using brackwen::testing::ScopedCurrentDirectory;
using brackwen::testing::ScopedEnv;
using brackwen::testing::TempDir;

constexpr const char* kPowerShell = "WindowsPowerShell\\v1.0\\powershell.exe";

// Puts `replacement` (or nothing) where the system's PowerShell is, and the original back when
// done. Unusable where the system directory is not writable.
class SystemPowerShell {
 public:
  explicit SystemPowerShell(const std::optional<fs::path>& replacement) {
    auto program = platform::system_program_path(kPowerShell);
    if (!program) return;
    program_ = *program;
    saved_ = program_;
    saved_ += ".brackwen-test";
    std::error_code error;
    fs::create_directories(program_.parent_path(), error);
    if (fs::exists(program_)) fs::rename(program_, saved_, error);
    if (error) return;
    if (replacement) fs::copy_file(*replacement, program_, error);
    usable_ = !error;
  }
  SystemPowerShell(const SystemPowerShell&) = delete;
  SystemPowerShell& operator=(const SystemPowerShell&) = delete;
  ~SystemPowerShell() {
    std::error_code ignored;
    fs::remove(program_, ignored);
    if (fs::exists(saved_)) fs::rename(saved_, program_, ignored);
  }
  bool usable() const { return usable_; }

 private:
  fs::path program_;
  fs::path saved_;
  bool usable_ = false;
};

TEST(UpdateHandoffWindows, PowerShellReceivesExactlyTheHandOffArguments) {
  TempDir temp;
  const SystemPowerShell stand_in(fs::path(BRACKWEN_ARGUMENT_RECORDER));
  if (!stand_in.usable()) GTEST_SKIP() << "the system directory is not writable here";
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
  const SystemPowerShell none(std::nullopt);
  if (!none.usable()) GTEST_SKIP() << "the system directory is not writable here";
  // A planted copy in the working directory or on the search path is never started in its place.
  fs::copy_file(BRACKWEN_ARGUMENT_RECORDER, temp / "powershell.exe");
  ScopedEnv search("PATH", platform::path_to_utf8(temp.path()));
  ScopedCurrentDirectory inside(temp.path());
  const auto started = start_update_handoff(4242, temp / "BrackwenSetup.exe");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().rfind("Could not start launcher updater: ", 0), 0u) << started.error();
  EXPECT_GT(started.error().size(), std::string("Could not start launcher updater: ").size());
  EXPECT_FALSE(fs::exists(temp / "arguments.txt")) << "the planted copy was started";
}

}  // namespace
}  // namespace brackwen::launch
