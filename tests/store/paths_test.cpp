/*
 * Checks path handling with POSIX spelling: finding the install root from environment variables,
 * the layout beneath it, joining untrusted relative paths, and refusing targets outside the root.
 * The layout functions resolve the root on each call, so a test sets the variables first and a
 * failed resolution surfaces from each of them. Expected values are compared as exact text, since
 * separators and "." parts are deliberately kept in some results and dropped in others.
 */
#include "store/paths.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace brackwen::store {
namespace {

using testing::ScopedEnv;

// BRACKWEN_INSTALL_ROOT is taken as it stands, even when empty, relative or padded with spaces;
// XDG_DATA_HOME and then HOME are tried only when it is unset or not valid UTF-8. A trailing slash
// on the base is not doubled.
TEST(InstallRoot, EnvironmentChain) {
  struct Case {
    std::optional<std::string> override_root, data_home, home;
    std::string expected;
  };
  const Case cases[] = {
      {"/games/b", "/xdg", "/home/a", "/games/b"},
      {" /spaced root ", std::nullopt, std::nullopt, " /spaced root "},
      {"", "/xdg", "/home/a", ""},
      {"relative/root", std::nullopt, "/home/a", "relative/root"},
      {std::nullopt, "/xdg", "/home/a", "/xdg/BrackwenLauncher"},
      {std::nullopt, "/xdg/", "/home/a", "/xdg/BrackwenLauncher"},
      {std::nullopt, std::nullopt, "/home/a", "/home/a/.local/share/BrackwenLauncher"},
      // The XDG rules ignore empty and relative base directories.
      {std::nullopt, "", "/home/a", "/home/a/.local/share/BrackwenLauncher"},
      {std::nullopt, "rel", "/home/a", "/home/a/.local/share/BrackwenLauncher"},
      {"\xff\xfe", std::nullopt, "/home/a", "/home/a/.local/share/BrackwenLauncher"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    ScopedEnv root("BRACKWEN_INSTALL_ROOT", c.override_root);
    ScopedEnv data("XDG_DATA_HOME", c.data_home);
    ScopedEnv home("HOME", c.home);
    auto resolved = resolve_install_root();
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(resolved->native(), c.expected);
  }
}

// An empty HOME counts as unusable, unlike an empty override, which is accepted.
TEST(InstallRoot, NothingUsableFailsEveryPathUnderIt) {
  ScopedEnv root("BRACKWEN_INSTALL_ROOT", std::nullopt);
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", "");
  for (auto path : {install_state_path(), download_cache_dir(), manifest_cache_path()}) {
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), "Could not resolve XDG_DATA_HOME or HOME.");
  }
}

TEST(InstallRoot, LayoutBeneathTheRoot) {
  ScopedEnv root("BRACKWEN_INSTALL_ROOT", "/r");
  EXPECT_EQ(install_state_path()->native(), "/r/game/current.json");
  EXPECT_EQ(download_cache_dir()->native(), "/r/launcher/downloads");
  EXPECT_EQ(manifest_cache_path()->native(), "/r/launcher/manifest.remote.cached.json");
  EXPECT_EQ(versions_dir()->native(), "/r/game/versions");
  EXPECT_EQ(staging_dir()->native(), "/r/game/staging");
  // Set on top of the "/r" value while that one is still in scope. An empty root yields a relative
  // path with no leading slash, so it does not turn into "/game".
  ScopedEnv empty("BRACKWEN_INSTALL_ROOT", "");
  EXPECT_EQ(install_state_path()->native(), "game/current.json");
}

// Any ".." component is refused, even in "a/../b", which would stay inside; "..x" and "y.." are
// ordinary names. Backslashes count as separators and come out as "/", while "./" and "//" are
// kept. Drive prefixes are refused here too, in any component, and the message repeats the text as
// it was given.
TEST(SafeJoin, AcceptsRelativeAndRefusesEscapes) {
  struct Case {
    std::string relative;
    std::string expected;  // joined path, or the message
  };
  const Case cases[] = {
      {"bin/game.exe", "/r/v/bin/game.exe"},
      {"bin\\game.exe", "/r/v/bin/game.exe"},
      {"./game.exe", "/r/v/./game.exe"},
      {"a//b", "/r/v/a//b"},
      {"..x/y..", "/r/v/..x/y.."},
      {"../x", "Unsafe path: ../x"},
      {"..\\x", "Unsafe path: ..\\x"},
      {"a/../b", "Unsafe path: a/../b"},
      {"a/..", "Unsafe path: a/.."},
      {"C:game.exe", "Unsafe path: C:game.exe"},
      {"a/C:/b", "Unsafe path: a/C:/b"},
      {"C:\\x.exe", "Unsafe absolute path: C:\\x.exe"},
      {"c:/x.exe", "Unsafe absolute path: c:/x.exe"},
      {"\\x.exe", "Unsafe absolute path: \\x.exe"},
      {"/x.exe", "Unsafe absolute path: /x.exe"},
      {"/etc/passwd", "Unsafe absolute path: /etc/passwd"},
      {"\\\\srv\\s\\x.exe", "Unsafe absolute path: \\\\srv\\s\\x.exe"},
      {"\\\\?\\C:\\x", "Unsafe absolute path: \\\\?\\C:\\x"},
      {"\\\\.\\pipe\\x", "Unsafe absolute path: \\\\.\\pipe\\x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    auto joined = safe_join("/r/v", c.relative);
    EXPECT_EQ(joined ? joined->native() : joined.error(), c.expected);
  }
  // A base that already ends in a slash gets no second one, and an empty base adds nothing in
  // front.
  EXPECT_EQ(safe_join("/r/v/", "x")->native(), "/r/v/x");
  EXPECT_EQ(safe_join("", "x")->native(), "x");
}

// Repeated slashes, trailing slashes and "." are dropped before comparing, and the drive letter
// alone ignores case. Whole components must match, so "/R2/x" is not inside "/R". A ".." is not
// resolved but refused, so the message for "/R/../x" still shows it. An empty root admits relative
// paths.
TEST(Containment, ComparesWholeNormalisedComponents) {
  struct Case {
    std::string candidate, root;
    bool inside;
    std::string shown;  // normalised candidate in the refusal
  };
  const Case cases[] = {
      {"/R/game//versions/1/", "/R", true, ""},
      {"/R", "/R/", true, ""},
      {"/R/./game", "/R", true, ""},
      {"C:/R/game//versions/1/", "C:\\R", true, ""},
      {"c:\\R\\game", "C:\\R", true, ""},
      {"relative/x", "", true, ""},
      {"/r/game", "/R", false, "/r/game"},
      {"/R2/x", "/R", false, "/R2/x"},
      {"/R/../x", "/R", false, "/R/../x"},
      {"C:\\r\\game", "C:\\R", false, "C:/r/game"},
      {"R/x", "/R", false, "R/x"},
      {"../x", "", false, "../x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate + " in " + c.root);
    auto checked = ensure_inside_install_root(c.candidate, c.root);
    EXPECT_EQ(checked.has_value(), c.inside);
    // Checks both so that error() is not called on a success when the expectation above has
    // already failed.
    if (!c.inside && !checked) {
      EXPECT_EQ(checked.error(), "Refusing to write outside install root: " + c.shown);
    }
  }
}

// The lone byte 0xFF becomes U+FFFD, written here as its three UTF-8 bytes, while valid UTF-8
// passes through unchanged.
TEST(DisplayText, ReplacesUndecodableBytes) {
  EXPECT_EQ(path_display_text("/r/\xff/x"), "/r/\xEF\xBF\xBD/x");
  EXPECT_EQ(path_display_text("/r/caf\xC3\xA9"), "/r/caf\xC3\xA9");
}

}  // namespace
}  // namespace brackwen::store
