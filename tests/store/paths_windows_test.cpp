/*
 * Checks the same path rules as Windows spells them, from the environment chain through joining
 * and containment to display text. Results are turned into UTF-8 before comparison, because native
 * paths there are wide strings. Joins add a backslash, yet separators already inside a relative
 * path are left alone, so mixed spellings appear in the expected values.
 */
#include <gtest/gtest.h>

#include "store/paths.h"
#include "support/temp_dir.h"

// Paths as Windows spells them: drive prefixes, "\" joins, LOCALAPPDATA and USERPROFILE.
namespace brackwen::store {
namespace {

using testing::ScopedEnv;

// Folds success and failure into one string, so a table needs a single expected column for either
// the path or the message.
std::string text(const Result<Path>& path) { return path ? path_display_text(*path) : path.error(); }

// The override wins even when empty or padded. Next comes LOCALAPPDATA, then USERPROFILE with
// AppData\Local added, so C:\Users\a gives C:\Users\a\AppData\Local\BrackwenLauncher. A base
// already ending in a backslash gets no second one.
TEST(WindowsInstallRoot, EnvironmentChain) {
  struct Case {
    std::optional<std::string> override_root, local_app_data, user_profile;
    std::string expected;
  };
  const Case cases[] = {
      {"D:\\Games\\B", "C:\\Users\\a\\AppData\\Local", "C:\\Users\\a", "D:\\Games\\B"},
      {" D:\\spaced ", std::nullopt, std::nullopt, " D:\\spaced "},
      {"", "C:\\L", "C:\\U", ""},
      {std::nullopt, "C:\\Users\\a\\AppData\\Local", "C:\\Users\\a",
       "C:\\Users\\a\\AppData\\Local\\BrackwenLauncher"},
      {std::nullopt, std::nullopt, "C:\\Users\\a", "C:\\Users\\a\\AppData\\Local\\BrackwenLauncher"},
      {std::nullopt, "C:\\Users\\a\\AppData\\Local\\", std::nullopt,
       "C:\\Users\\a\\AppData\\Local\\BrackwenLauncher"},
      // Non-ASCII names arrive whole, not through the ANSI code page.
      {std::nullopt, "C:\\Users\\J\xC3\xB6rg \xE5\xB1\xB1\xE7\x94\xB0\\AppData\\Local", std::nullopt,
       "C:\\Users\\J\xC3\xB6rg \xE5\xB1\xB1\xE7\x94\xB0\\AppData\\Local\\BrackwenLauncher"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ScopedEnv root("BRACKWEN_INSTALL_ROOT", c.override_root);
    ScopedEnv local("LOCALAPPDATA", c.local_app_data);
    ScopedEnv profile("USERPROFILE", c.user_profile);
    EXPECT_EQ(text(resolve_install_root()), c.expected);
  }
}

// With all three variables unset, each path function passes on the root's own error, and the
// message names the Windows variables.
TEST(WindowsInstallRoot, NothingUsableFailsEveryPathUnderIt) {
  ScopedEnv root("BRACKWEN_INSTALL_ROOT", std::nullopt);
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  ScopedEnv profile("USERPROFILE", std::nullopt);
  for (const auto& path : {install_state_path(), download_cache_dir(), manifest_cache_path()}) {
    EXPECT_EQ(text(path), "Could not resolve LOCALAPPDATA or USERPROFILE.");
  }
}

TEST(WindowsInstallRoot, LayoutBeneathTheRoot) {
  ScopedEnv root("BRACKWEN_INSTALL_ROOT", "D:\\Games\\B");
  EXPECT_EQ(text(install_state_path()), "D:\\Games\\B\\game\\current.json");
  EXPECT_EQ(text(download_cache_dir()), "D:\\Games\\B\\launcher\\downloads");
  EXPECT_EQ(text(manifest_cache_path()), "D:\\Games\\B\\launcher\\manifest.remote.cached.json");
  EXPECT_EQ(text(versions_dir()), "D:\\Games\\B\\game\\versions");
  // Each later ScopedEnv overrides the one before while all stay in scope, and they are destroyed
  // in reverse order. An empty root gives a relative path without a leading backslash.
  ScopedEnv empty("BRACKWEN_INSTALL_ROOT", "");
  EXPECT_EQ(text(install_state_path()), "game\\current.json");
  // A bare drive takes no separator: D: + game would otherwise name the drive's root.
  ScopedEnv drive("BRACKWEN_INSTALL_ROOT", "D:");
  EXPECT_EQ(text(install_state_path()), "D:game\\current.json");
}

// Only the joining separator is added: "bin/game.exe" keeps its slash and becomes
// C:\r\v\bin/game.exe. "C:game.exe" is refused as unsafe but not as absolute, because a drive
// without a following separator is relative to that drive's current directory. Non-ASCII names
// must come through the wide conversion unchanged.
TEST(WindowsSafeJoin, AcceptsRelativeAndRefusesEscapes) {
  struct Case {
    std::string relative;
    std::string expected;  // joined path, or the message
  };
  const Case cases[] = {
      {"bin/game.exe", "C:\\r\\v\\bin/game.exe"},
      {"bin\\game.exe", "C:\\r\\v\\bin\\game.exe"},
      {"./game.exe", "C:\\r\\v\\./game.exe"},
      {"..\\x", "Unsafe path: ..\\x"},
      {"a\\..\\b", "Unsafe path: a\\..\\b"},
      {"C:game.exe", "Unsafe path: C:game.exe"},
      {"C:\\x.exe", "Unsafe absolute path: C:\\x.exe"},
      {"\\x.exe", "Unsafe absolute path: \\x.exe"},
      {"/x.exe", "Unsafe absolute path: /x.exe"},
      {"\\\\srv\\s\\x.exe", "Unsafe absolute path: \\\\srv\\s\\x.exe"},
      {"caf\xC3\xA9\\\xE5\xB1\xB1.exe", "C:\\r\\v\\caf\xC3\xA9\\\xE5\xB1\xB1.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    EXPECT_EQ(text(safe_join("C:\\r\\v", c.relative)), c.expected);
  }
}

// Slashes and backslashes compare as equal and the drive letter ignores case, but folder names do
// not: C:\r\game is outside C:\R. The refusal shows the normalised form, in which repeated
// separators collapse, so \\srv\s\x appears with a single leading backslash.
TEST(WindowsContainment, ComparesWholeNormalisedComponents) {
  struct Case {
    std::string candidate, root;
    bool inside;
    std::string shown;  // normalised candidate in the refusal
  };
  const Case cases[] = {
      {"C:/R/game//versions/1/", "C:\\R", true, ""},
      {"c:\\R\\game", "C:\\R", true, ""},
      {"C:\\r\\game", "C:\\R", false, "C:\\r\\game"},
      {"C:\\R2\\x", "C:\\R", false, "C:\\R2\\x"},
      {"C:\\R\\..\\x", "C:\\R", false, "C:\\R\\..\\x"},
      {"\\\\srv\\s\\x", "C:\\R", false, "\\srv\\s\\x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate + " in " + c.root);
    auto checked = ensure_inside_install_root(c.candidate, c.root);
    EXPECT_EQ(checked.has_value(), c.inside);
    // The message is read only from a failed check; a wrong success is already reported by the
    // expectation above.
    if (!c.inside && !checked) {
      EXPECT_EQ(checked.error(), "Refusing to write outside install root: " + c.shown);
    }
  }
}

// Windows file names may hold a lone half of a surrogate pair, which has no UTF-8 form, so it is
// shown as U+FFFD. The hex escape stops before "x", as that is not a hex digit. A proper pair, as
// for U+1F3AE, becomes four UTF-8 bytes.
TEST(WindowsDisplayText, ShowsAnUnpairedSurrogateAsReplacement) {
  EXPECT_EQ(path_display_text(Path(L"C:\\r\\\xD800x")), "C:\\r\\\xEF\xBF\xBDx");
  EXPECT_EQ(path_display_text(Path(L"C:\\caf\u00E9\\\U0001F3AE")), "C:\\caf\xC3\xA9\\\xF0\x9F\x8E\xAE");
}

}  // namespace
}  // namespace brackwen::store
