/*
 * Drives install_game() from a manifest to an installed tree, and calls
 * replace_version_directory() and remove_dir_if_present() directly for the failures that are hard
 * to provoke from outside. In the longer form a test builds a ZIP in memory, places it beside the
 * manifest, describes it with release_json() and writes the manifest; use_local_release() does the
 * same in one call. install_game() takes no arguments, so the InstallSandbox has to exist first to
 * point it at a throwaway root. A deliberate change to the archive must come before
 * release_json(), or the package digest would fail ahead of the fault under test. Failure cases
 * compare the error text and then look for leftovers on disk.
 */
#include "install/install.h"

#include <gtest/gtest.h>

#include "install/install_fixture.h"
#include "platform/file_io.h"
#include "store/install_state.h"
#include "support/child_process.h"
#include "support/system_error_texts.h"

namespace brackwen::install {
namespace {

using namespace brackwen::install::testing;
using brackwen::testing::read_file;
using brackwen::testing::write_file;

// The modes matter: bin/game is packed as 0644 although it is the release's executable, bin/tool
// carries its own execute bits, and data/a.txt has no mode at all. The entry "bin/" is a
// directory, so the package holds five files, four of them once listed_part() has dropped the
// readme.
const std::vector<PackageEntry> kGame = {
    {"bin/", "", 0755},
    {"bin/game", "#!/bin/sh\necho game\n", 0644},
    {"bin/tool", "tool", 0755},
    {"data/a.txt", std::string(5000, 'a')},
    {"data/deep/b.bin", "bbbb"},
    {"readme.txt", "unlisted but installed"},
};

// Everything the list names, without the unlisted readme.
std::vector<PackageEntry> listed_part(std::vector<PackageEntry> entries) {
  // `entries` is a copy, so the shared kGame keeps its readme for the other tests.
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [](const auto& e) { return e.name == "readme.txt"; }),
                entries.end());
  return entries;
}

#ifndef _WIN32
// The Unix permission bits of the file; Windows runs files by their extension and keeps none.
unsigned mode_of(const std::filesystem::path& file) {
  // The result has two layers: the query itself can fail, or it can succeed and find no file. Both
  // count as a test failure here, and both give 0, so a caller's comparison still runs without
  // dereferencing an empty value.
  const auto info = platform::query_file(file);
  EXPECT_TRUE(info && *info) << file;
  return info && *info ? (*info)->permissions & 0777 : 0;
}
#endif

TEST(InstallGame, FirstInstallUnpacksChecksAndRecords) {
  InstallSandbox box;
  const std::string zip = build_zip(kGame);
  const std::string url = box.place_package("game.zip", zip);
  // Only four of the five packed files are listed, which lets the test tell "installed" from
  // "verified": the reply must count 4, while the tree on disk must hold 5.
  box.write_manifest({release_json("0.4.77-alpha", zip, url, listed_part(kGame))});

  auto status = install_game();
  ASSERT_TRUE(status) << status.error();
  const auto reply = status->to_json();
  EXPECT_EQ(reply["action"], "install");
  EXPECT_EQ(reply["message"], "Update installed");
  EXPECT_EQ(reply["verifiedFiles"], 4);
  EXPECT_EQ(reply["gameExists"], true);
  EXPECT_EQ(reply["installedVersion"], "0.4.77-alpha");
  EXPECT_EQ(reply["updateAvailable"], false);

  const auto game_dir = box.versions() / "0.4.77-alpha";
  // The four listed files plus the unlisted readme; tree_contents() reports regular files only, so
  // the "bin/" entry adds nothing.
  EXPECT_EQ(tree_contents(game_dir).size(), 5u);
  EXPECT_EQ(read_file(game_dir / "data/deep/b.bin"), "bbbb");
  EXPECT_EQ(read_file(game_dir / "readme.txt"), "unlisted but installed");
  EXPECT_EQ(list_names(box.staging()), std::vector<std::string>{});

  // Reads the record back through the store instead of trusting the reply, since this is what
  // later runs have to go by. As with query_file(), success and presence are separate layers, so
  // both are asserted before use.
  auto state = store::read_install_state();
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->game_dir, game_dir.string());
  EXPECT_EQ((*state)->executable, "bin/game");
  EXPECT_EQ((*state)->package.sha256, sha256_hex(zip));
  EXPECT_EQ((*state)->package.size, zip.size());
  EXPECT_EQ((*state)->files.size(), 4u);

#ifndef _WIN32
  // The release's executable is made runnable; Unix execute bits from the archive survive.
  EXPECT_EQ(mode_of(game_dir / "bin/game") & 0100, 0100u);
  EXPECT_EQ(mode_of(game_dir / "bin/tool") & 0100, 0100u);
  // Without a mode in the archive, a file must not gain an execute bit for owner, group or others.
  EXPECT_EQ(mode_of(game_dir / "data/a.txt") & 0111, 0u);
#endif
}

// Puts both kinds of local change into the tree, an extra file and altered content. Both must be
// gone afterwards, which shows that the directory is swapped as a whole: unpacking over the old
// one would repair a.txt but leave user-added.txt.
TEST(InstallGame, ReinstallingTheSameVersionReplacesItsTree) {
  InstallSandbox box;
  box.use_local_release("1.0", kGame);
  ASSERT_TRUE(install_game());
  const auto game_dir = box.versions() / "1.0";
  write_file(game_dir / "user-added.txt", "mine");
  write_file(game_dir / "data/a.txt", "damaged");

  auto status = install_game();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->to_json()["message"], "Update installed");
  EXPECT_FALSE(std::filesystem::exists(game_dir / "user-added.txt"));
  EXPECT_EQ(read_file(game_dir / "data/a.txt"), std::string(5000, 'a'));
  // Neither the stage nor the tree moved aside is left behind.
  EXPECT_EQ(list_names(box.staging()), std::vector<std::string>{});
}

// Pruning goes by kind, not by name: the old "1.0" and the non-empty "unrelated" are directories
// and go, while notes.txt is a plain file and stays.
TEST(InstallGame, UpdatePrunesOtherVersionDirectoriesAndKeepsPlainFiles) {
  InstallSandbox box;
  box.use_local_release("1.0", kGame);
  ASSERT_TRUE(install_game());
  std::filesystem::create_directories(box.versions() / "unrelated" / "sub");
  write_file(box.versions() / "notes.txt", "keep me");

  box.use_local_release("2.0", kGame);
  auto status = install_game();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->to_json()["installedVersion"], "2.0");
  EXPECT_EQ(list_names(box.versions()), (std::vector<std::string>{"2.0", "notes.txt"}));
}

TEST(InstallGame, AnUpdateWhileTheGameRunsChangesNothing) {
  InstallSandbox box;
  box.use_local_release("1.0", kGame);
  ASSERT_TRUE(install_game());
  // The program has to run from inside the installed tree to count as the game, so a real
  // executable is copied there under its own file name.
  const std::filesystem::path idle = BRACKWEN_IDLE_PROGRAM;
  const auto game = box.versions() / "1.0" / "bin" / idle.filename();
  std::filesystem::copy_file(idle, game);
  // Taken after the copy, so the idle program is part of the expected state. The 2.0 package and
  // manifest go to site(), outside root(), and do not disturb the comparison.
  const auto installed = tree_contents(box.root());

  box.use_local_release("2.0", kGame);
  {
    // The inner block bounds the life of `running`. The install after it must succeed, so the
    // refusal may not outlast the process.
    const brackwen::testing::ChildProcess running(game, {"30"});
    ASSERT_TRUE(running.started()) << "system error " << running.start_error();
    auto refused = install_game();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Close Brackwen before updating.");
    EXPECT_EQ(tree_contents(box.root()), installed);
  }
  EXPECT_TRUE(install_game());
}

TEST(InstallGame, TheFirstReleaseIsInstalledWhateverItsVersion) {
  InstallSandbox box;
  const std::string zip = build_zip(kGame);
  const std::string url = box.place_package("game.zip", zip);
  // Both releases share one package, so the version is all that differs; picking the highest would
  // leave "9.0" in the list.
  box.write_manifest({release_json("1.0", zip, url, kGame), release_json("9.0", zip, url, kGame)});
  auto status = install_game();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(list_names(box.versions()), std::vector<std::string>{"1.0"});
}

TEST(InstallGame, UnusableVersionNamesAreRefusedBeforeAnythingIsCreated) {
  // Appended to the versions directory, these name that directory itself or its parent, so
  // installing or pruning there would hit far more than one version. The check must come before
  // anything is created, which is why even root() may not exist.
  for (const char* version : {"", ".", ".."}) {
    SCOPED_TRACE(version);
    InstallSandbox box;
    box.use_local_release(version, kGame);
    auto status = install_game();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), std::string("Release version is not a valid directory name: ") + version);
    EXPECT_FALSE(std::filesystem::exists(box.root()));
  }
}

TEST(InstallGame, NoReleasesTouchesNothing) {
  InstallSandbox box;
  box.write_manifest({});
  auto status = install_game();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Launcher manifest has no releases.");
  EXPECT_FALSE(std::filesystem::exists(box.root()));
}

// A broken package must leave the working installation, its record and the staging area as
// they were.
TEST(InstallGame, BadPackagesFailClearlyAndLoseNothing) {
  struct Case {
    const char* label;
    std::vector<PackageEntry> entries;
    std::string message;        // exact, or a prefix when `prefix_only`
    bool prefix_only = false;
    nlohmann::json files = nullptr;  // the listed files; null: those of `entries`
    bool no_files = false;           // no list at all
    bool corrupt = false;            // flip a byte of "CORRUPTME"
  };
  // Names are judged alike on every system: backslashes count as separators and drive letters are
  // refused on Unix too, with the name quoted as it was packed. In "listed file missing" the entry
  // for bin/gone has no size, so its absence is what fails. In "listed twice" the first line
  // matches the one-byte file and the second, with size 2, cannot. The "crc mismatch" entry is
  // stored, not deflated, so that its text appears literally in the archive for corrupt_first() to
  // find.
  const std::vector<Case> cases = {
      {"parent reference", {{"ok.txt", "ok"}, {"../evil.txt", "x"}}, "Unsafe path: ../evil.txt"},
      {"backslash parent", {{"a\\..\\..\\evil.txt", "x"}}, "Unsafe path: a\\..\\..\\evil.txt"},
      {"rooted", {{"/tmp/evil.txt", "x"}}, "Unsafe absolute path: /tmp/evil.txt"},
      {"drive absolute", {{"C:/evil.txt", "x"}}, "Unsafe absolute path: C:/evil.txt"},
      {"drive prefix", {{"C:evil.txt", "x"}}, "Unsafe path: C:evil.txt"},
      {"listed file missing",
       {{"bin/game", "g"}},
       "Installed files could not be verified.",
       false,
       nlohmann::json::array({{{"path", "bin/game"}, {"size", 1}, {"sha256", sha256_hex("g")}},
                              {{"path", "bin/gone"}, {"sha256", sha256_hex("")}}})},
      {"listed twice, with two sizes",
       {{"bin/game", "g"}},
       "Installed files could not be verified.",
       false,
       nlohmann::json::array({{{"path", "bin/game"}, {"size", 1}, {"sha256", sha256_hex("g")}},
                              {{"path", "bin/game"}, {"size", 2}, {"sha256", sha256_hex("g")}}})},
      {"digest in capitals",
       {{"bin/game", "g"}},
       "Installed files could not be verified.",
       false,
       nlohmann::json::array({{{"path", "bin/game"}, {"sha256", [] {
                                 // The digest is right apart from its case, so this pins that the
                                 // comparison is exact and accepts lowercase only.
                                 std::string upper = sha256_hex("g");
                                 for (char& c : upper) c = static_cast<char>(std::toupper(c));
                                 return upper;
                               }()}}})},
      {"no file list", {{"bin/game", "g"}}, "Release package file manifest is empty.", false, nullptr, true},
      {"empty file list", {{"bin/game", "g"}}, "Release package file manifest is empty.", false,
       nlohmann::json::array()},
      {"crc mismatch",
       {{"bin/game", "g"}, {"data/x.bin", "CORRUPTME", std::nullopt, true}},
       "Could not extract package file: CRC-32 mismatch",
       true, nullptr, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    InstallSandbox box;
    // Each case starts from a working 1.0, so there is something to lose; the snapshots below are
    // taken once it is in place.
    box.use_local_release("1.0", kGame);
    ASSERT_TRUE(install_game());
    const auto before_tree = tree_contents(box.versions());
    const auto before_state = read_file(box.state_file());

    std::string zip = build_zip(c.entries);
    // Flipped before release_json() describes the archive, so the package digest matches the
    // damaged bytes and the entry's own CRC-32 is what fails.
    if (c.corrupt) corrupt_first(zip, "CORRUPTME");
    const std::string url = box.place_package("bad.zip", zip);
    auto release = release_json("2.0", zip, url, c.entries);
    // A missing list and an empty one are different inputs with the same expected message. An
    // empty array is not null, so it takes the second branch and replaces the generated list.
    if (c.no_files) {
      release["package"].erase("files");
    } else if (!c.files.is_null()) {
      release["package"]["files"] = c.files;
    }
    box.write_manifest({release});

    auto status = install_game();
    ASSERT_FALSE(status);
    if (c.prefix_only) {
      EXPECT_EQ(status.error().substr(0, c.message.size()), c.message) << status.error();
    } else {
      EXPECT_EQ(status.error(), c.message);
    }
    EXPECT_EQ(list_names(box.staging()), std::vector<std::string>{});
    EXPECT_EQ(tree_contents(box.versions()), before_tree);
    EXPECT_EQ(read_file(box.state_file()), before_state);
    // A stage lies in root/game/staging/<name>. One level up is staging itself, covered by the
    // listing above; these two look two and three levels up.
    EXPECT_FALSE(std::filesystem::exists(box.root() / "game" / "evil.txt"));
    EXPECT_FALSE(std::filesystem::exists(box.root() / "evil.txt"));
  }
}

// The package's own check runs beside the unpacking; its verdict still decides, and outranks
// whatever the unpacking ran into.
TEST(InstallGame, APackageThatFailsItsCheckIsNotInstalled) {
  // A null `sha256` or `size` leaves the true value in the release, so each case falsifies one
  // thing. An empty `message` marks the size case, whose text contains the archive's length and
  // can only be put together after build_zip().
  struct Case {
    const char* label;
    std::vector<PackageEntry> entries;
    nlohmann::json sha256;
    nlohmann::json size;
    std::string message;
  };
  // In the second case unpacking has an error of its own, the unsafe path, after a 1 MiB entry.
  // The digest message must still win, whichever of the two is noticed first.
  const std::vector<Case> cases = {
      {"digest", kGame, sha256_hex("other"), nullptr, "Package SHA256 mismatch."},
      {"digest and unsafe entry", {{"big.bin", std::string(1 << 20, 'b')}, {"../evil.txt", "x"}},
       sha256_hex("other"), nullptr, "Package SHA256 mismatch."},
      {"size", kGame, nullptr, 7, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    InstallSandbox box;
    box.use_local_release("1.0", kGame);
    ASSERT_TRUE(install_game());
    const auto before_tree = tree_contents(box.versions());
    const auto before_state = read_file(box.state_file());

    const std::string zip = build_zip(c.entries);
    const std::string url = box.place_package("other.zip", zip);
    auto release = release_json("2.0", zip, url, c.entries);
    if (!c.sha256.is_null()) release["package"]["sha256"] = c.sha256;
    if (!c.size.is_null()) release["package"]["size"] = c.size;
    box.write_manifest({release});

    auto status = install_game();
    ASSERT_FALSE(status);
    const std::string expected = c.message.empty()
        ? "Package size mismatch. Expected 7, got " + std::to_string(zip.size()) + "."
        : c.message;
    EXPECT_EQ(status.error(), expected);
    EXPECT_EQ(list_names(box.staging()), std::vector<std::string>{});
    EXPECT_EQ(tree_contents(box.versions()), before_tree);
    EXPECT_EQ(read_file(box.state_file()), before_state);
    EXPECT_FALSE(std::filesystem::exists(box.root() / "game" / "evil.txt"));
  }
}

// A package refused before any content is read must not leave game directories behind.
TEST(InstallGame, APackageRefusedAtOnceCreatesNoGameDirectories) {
  InstallSandbox box;
  const std::string zip = build_zip(kGame);
  const std::string url = box.place_package("game.zip", zip);
  auto wrong_size = release_json("1.0", zip, url, kGame);
  // Two refusals that need no look at the content: a size that cannot match, and a URL that leads
  // to a directory where a file is expected. The wording is left open here; only the absence of
  // root/game counts.
  wrong_size["package"]["size"] = 7;
  auto directory = release_json("1.0", zip, "./releases/folder.zip", kGame);
  std::filesystem::create_directories(box.site() / "releases" / "folder.zip");
  for (const auto& release : {wrong_size, directory}) {
    box.write_manifest({release});
    ASSERT_FALSE(install_game());
    EXPECT_FALSE(std::filesystem::exists(box.root() / "game"));
  }
}

// Entries are unpacked on several threads, yet the failure reported is the one that unpacking
// in directory order would meet first.
TEST(InstallGame, TheFirstFailingEntryInDirectoryOrderIsReported) {
  // The 3 MiB entry comes first to keep one thread busy while others reach the two bad entries.
  // Both packages contain both faults and differ only in their order, so the reported error can
  // only come from directory order, not from which thread finished first.
  const std::string big(3 << 20, 'z');
  const std::vector<PackageEntry> unsafe_first = {
      {"big.bin", big}, {"../evil.txt", "x"}, {"bad.bin", "CORRUPTME", std::nullopt, true}};
  const std::vector<PackageEntry> corrupt_first_entries = {
      {"big.bin", big}, {"bad.bin", "CORRUPTME", std::nullopt, true}, {"../evil.txt", "x"}};
  for (const auto* entries : {&unsafe_first, &corrupt_first_entries}) {
    InstallSandbox box;
    std::string zip = build_zip(*entries);
    corrupt_first(zip, "CORRUPTME");
    const std::string url = box.place_package("bad.zip", zip);
    box.write_manifest({release_json("1.0", zip, url, {{"big.bin", big}})});
    auto status = install_game();
    ASSERT_FALSE(status);
    // Comparing addresses tells which of the two lists this round uses.
    if (entries == &unsafe_first) {
      EXPECT_EQ(status.error(), "Unsafe path: ../evil.txt");
    } else {
      EXPECT_EQ(status.error().rfind("Could not extract package file: CRC-32 mismatch", 0), 0u)
          << status.error();
    }
    EXPECT_EQ(list_names(box.staging()), std::vector<std::string>{});
  }
}

// Large files are read back while they are still being written; the verdict must be the same
// as reading them whole afterwards.
TEST(InstallGame, LargeFilesAreCheckedAsTheyAreWritten) {
  // 20 MiB of values from 0 to 15: varied enough not to deflate to almost nothing, and the same on
  // each run because the seed is fixed. The unsigned arithmetic wraps around by definition.
  std::string big(20 << 20, '\0');
  uint32_t state = 12345;
  for (size_t i = 0; i < big.size(); ++i) {
    state = state * 1103515245u + 12345u;
    big[i] = static_cast<char>((state >> 24) & 0x0F);
  }
  std::string altered = big;
  // One bit in the third byte from the end: the size stays right, and a check that stopped short
  // of the last bytes would miss it.
  altered[big.size() - 3] ^= 1;
  const std::vector<PackageEntry> entries = {{"big.pak", big}, {"game", "g"}};
  for (const bool intact : {true, false}) {
    SCOPED_TRACE(intact ? "intact" : "last bytes differ");
    InstallSandbox box;
    // The altered archive is consistent in itself, with a CRC-32 made from the altered bytes,
    // while the list below still describes `entries`. Package check and unpacking therefore pass,
    // and only the per-file digest can object.
    const std::string zip = build_zip(intact ? entries : std::vector<PackageEntry>{{"big.pak", altered}, {"game", "g"}});
    const std::string url = box.place_package("big.zip", zip);
    box.write_manifest({release_json("1.0", zip, url, entries, "game")});
    auto status = install_game();
    if (intact) {
      ASSERT_TRUE(status) << status.error();
      EXPECT_EQ(status->to_json()["verifiedFiles"], 2);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error(), "Installed files could not be verified.");
    }
  }
}

TEST(InstallGame, LaterEntriesOfTheSameNameWinAndDirectoriesAppearOnTheWay) {
  InstallSandbox box;
  // The second, fourth and fifth entries all lead to dir/file.txt once "." is dropped and the
  // backslash is read as a separator, so "third" must be what remains. No entry announces x/ or
  // x/y/, so these have to be created for z.txt.
  const std::vector<PackageEntry> entries = {
      {"dir/", ""},
      {"dir/file.txt", "first"},
      {"x/y/z.txt", "deep"},
      {"dir/./file.txt", "second"},
      {"dir\\file.txt", "third"},
  };
  const std::string zip = build_zip(entries);
  const std::string url = box.place_package("dup.zip", zip);
  // The list names each resulting file once, with the content of the last duplicate, so
  // verification fails if an earlier one wins.
  box.write_manifest({release_json(
      "1.0", zip, url,
      {{"dir/file.txt", "third"}, {"x/y/z.txt", "deep"}})});
  auto status = install_game();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->to_json()["verifiedFiles"], 2);
  EXPECT_EQ(read_file(box.versions() / "1.0" / "dir" / "file.txt"), "third");
  EXPECT_EQ(read_file(box.versions() / "1.0" / "x" / "y" / "z.txt"), "deep");
}

// A release that could never start is refused before it replaces anything.
TEST(InstallGame, AnExecutableOutsideTheTreeIsRefusedBeforeAnythingIsWritten) {
  InstallSandbox box;
  // The package itself is sound; only the executable's path climbs out of the tree. list_names()
  // also gives an empty list when the versions directory was never created.
  box.use_local_release("1.0", kGame, "../escape");
  auto status = install_game();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Unsafe path: ../escape");
  EXPECT_FALSE(std::filesystem::exists(box.state_file()));
  EXPECT_EQ(list_names(box.versions()), std::vector<std::string>{});
}

// Where streaming runs on zlib, entries this large are decoded in one call into a mapped file;
// either way, same tree, same checks.
TEST(InstallGame, AnEntryDecodedWholeInstallsAndIsCheckedLikeAnyOther) {
  // The block reads "0,7919,5831," and so on, cut to 4096 bytes. Repeated 32768 times it makes
  // exactly 128 MiB, and since each copy lies within deflate's 32 KiB window of the one before,
  // the archive stays small.
  std::string block;
  for (int i = 0; block.size() < 4096; ++i) block += std::to_string(i * 7919 % 10007) + ",";
  block.resize(4096);
  std::string big;
  big.reserve(128 << 20);
  while (big.size() < (128u << 20)) big += block;
  const std::vector<PackageEntry> entries = {{"bin/game", "#!/bin/sh\n"}, {"big.bin", big, 0755}};
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "sound");
    InstallSandbox box;
    std::string zip = build_zip(entries);
    if (damaged) {
      // The CRC-32 in both headers, so that only the decoded bytes can disagree with it.
      for (const auto& [signature, at] : {std::pair{"PK\x03\x04", 14}, std::pair{"PK\x01\x02", 16}}) {
        // big.bin is the last entry, so the last occurrence of each signature is its header. The
        // ZIP format keeps the CRC-32 at offset 14 in the local header and 16 in the central one;
        // the same bit is flipped in both, so they still agree with each other.
        const size_t header = zip.rfind(signature);
        zip[header + at] = static_cast<char>(zip[header + at] ^ 1);
      }
    }
    const std::string url = box.place_package("game.zip", zip);
    box.write_manifest({release_json("1.0", zip, url, entries)});
    auto status = install_game();
    if (damaged) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().rfind("Could not extract package file: CRC-32 mismatch in \"big.bin\"", 0), 0u)
          << status.error();
      EXPECT_EQ(list_names(box.staging()), std::vector<std::string>{});
      continue;
    }
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->to_json()["verifiedFiles"], 2);
    const auto file = box.versions() / "1.0" / "big.bin";
    // Compared as a plain bool, so that a mismatch does not print 128 MiB of content.
    EXPECT_TRUE(read_file(file) == big);
#ifndef _WIN32
    // big.bin is not the release's executable, so its execute bit can only come from the 0755 in
    // the archive; this way of writing must apply it too.
    EXPECT_EQ(mode_of(file) & 0100, 0100u);
#endif
  }
}

TEST(ReplaceVersionDirectory, AFailedRenameBringsTheOldTreeBack) {
  TempDir dir;
  const auto final_dir = dir / "versions" / "1.0";
  write_file(final_dir / "game", "old");
  // staging exists but the stage "1.0-5" does not. Moving the old tree aside therefore works and
  // the second rename fails, which is the one moment when no version is in place and the old one
  // has to be moved back.
  std::filesystem::create_directories(dir / "staging");

  auto replaced = replace_version_directory(dir / "staging" / "1.0-5", final_dir);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(),
            "Could not move install into place: " + brackwen::testing::missing_file_text());
  EXPECT_EQ(read_file(final_dir / "game"), "old");
  EXPECT_EQ(list_names(dir / "staging"), std::vector<std::string>{});

  // The same call with a real stage: the new tree takes over, and the empty staging directory
  // shows that the old tree set aside was deleted as well.
  write_file(dir / "staging" / "1.0-6" / "game", "new");
  ASSERT_TRUE(replace_version_directory(dir / "staging" / "1.0-6", final_dir));
  EXPECT_EQ(read_file(final_dir / "game"), "new");
  EXPECT_EQ(list_names(dir / "staging"), std::vector<std::string>{});
}

TEST(ReplaceVersionDirectory, AnInstalledTreeThatCannotBeMovedAsideStaysInPlace) {
  TempDir dir;
  const auto final_dir = dir / "versions" / "1.0";
  write_file(final_dir / "game", "old");
  // Here the stage's parent directory is missing, so the old tree has nowhere to go and the first
  // rename already fails. Nothing has moved yet, and nothing needs to be put back.
  auto replaced = replace_version_directory(dir / "no-staging" / "1.0-5", final_dir);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error(),
            "Could not move previous version aside: " + brackwen::testing::missing_directory_text());
  EXPECT_EQ(read_file(final_dir / "game"), "old");
}

TEST(RemoveDirIfPresent, MissingIsSuccessAndFailuresNameTheReason) {
  TempDir dir;
  EXPECT_TRUE(remove_dir_if_present(dir / "absent"));
  // A file two levels down, so removal has to be recursive.
  write_file(dir / "tree" / "inner" / "f", "x");
  EXPECT_TRUE(remove_dir_if_present(dir / "tree"));
  EXPECT_FALSE(std::filesystem::exists(dir / "tree"));
#ifdef _WIN32
  // No name is too long to exist on Windows; a read-only file is what it will not remove.
  write_file(dir / "kept" / "f", "x");
  std::filesystem::permissions(dir / "kept" / "f", std::filesystem::perms::owner_read);
  auto removed = remove_dir_if_present(dir / "kept");
  // Restored before the assertion, because a failing ASSERT returns from the test at once and
  // would leave a file that the temporary directory could not remove either.
  std::filesystem::permissions(dir / "kept" / "f", std::filesystem::perms::owner_all);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().rfind("Could not remove directory: ", 0), 0u) << removed.error();
  // The reason is in the system's language, so the test only requires that some text follows the
  // prefix.
  EXPECT_GT(removed.error().size(), std::string("Could not remove directory: ").size());
#else
  // 300 characters exceed the usual limit of 255 for one name, so the lookup itself fails. That is
  // a different answer from "not there" and must not pass for success.
  auto removed = remove_dir_if_present(dir / std::string(300, 'n'));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "Could not remove directory: File name too long");
#endif
}

}  // namespace
}  // namespace brackwen::install
