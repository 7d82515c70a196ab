/*
 * Packs a small game tree into a release and checks the archive, the manifest entry and the report
 * against the files they came from. The tests call pack_release directly for detail, and run the
 * command-line program for its output and exit codes. A successful pack writes a package and puts
 * its release at the top of the manifest; verify_release then finds the package through that
 * manifest. Refused input has to leave both as they were, so the failing cases compare the
 * manifest before and after and look for stray files.
 */
#include "release/pack.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "install/stage/file_checks.h"
#include "release/release_cli.h"
#include "release/release_test_support.h"
#include "release/verify.h"
#include "support/temp_dir.h"
#include "zip/zip_reader.h"

namespace brackwen::release {
namespace {

namespace fs = std::filesystem;
using brackwen::testing::read_file;
using brackwen::testing::TempDir;
using brackwen::testing::write_file;
using testing::game_tree_files;
using testing::read_manifest;
using testing::run_program;
using testing::write_game_tree;

// Reads one archive entry to its end in pieces of up to 4096 bytes. The checks are non-fatal
// because the function returns a value, so after an error the caller gets the text read so far and
// its own comparison fails as well.
std::string entry_text(const zip::ZipArchive& archive, std::size_t index) {
  auto reader = archive.open_entry(index);
  EXPECT_TRUE(reader) << reader.error();
  if (!reader) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    auto count = reader->read(buffer, sizeof buffer);
    EXPECT_TRUE(count) << count.error();
    // The test for failure comes first, since a failed read has no count to dereference. A count
    // of zero marks the end of the entry.
    if (!count || *count == 0) break;
    text.append(buffer, *count);
  }
  return text;
}

// Output directory, URL and method keep their defaults, so a test sets just what it is about. The
// build directory is only named here; the caller has to fill it before packing.
PackOptions options_for(const TempDir& dir, std::string version = "1.0.0") {
  PackOptions options;
  options.build_dir = dir / "build";
  options.version = std::move(version);
  options.executable = "Brackwen";
  options.manifest = dir / "publish" / "manifest.local.json";
  return options;
}

TEST(ReleasePack, PackagesEveryFileAndDescribesIt) {
  struct Case {
    const char* name;
    zip::ZipMethod method;
    bool standard_tool_reads_it;  // Debian's unzip has no Zstandard decoder
  };
  for (const Case& c : {Case{"deflate", zip::ZipMethod::deflate, true},
                        Case{"zstd", zip::ZipMethod::zstd, false},
                        Case{"stored", zip::ZipMethod::stored, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_game_tree(dir / "build");
    PackOptions options = options_for(dir);
    options.method = c.method;
    auto report = pack_release(options);
    ASSERT_TRUE(report) << report.error();

    // There is no manifest yet, so there is no productName to name the package after. With one, as
    // in the next test, the file name starts with it in lower case.
    const fs::path package = dir / "publish" / "releases" / "brackwen-1.0.0.zip";
    EXPECT_EQ(report->package_path, package);
    EXPECT_TRUE(report->url_reaches_package);
    const auto manifest = read_manifest(options.manifest);
    ASSERT_EQ(manifest["releases"].size(), 1u);
    const auto& release = manifest["releases"][0];
    EXPECT_EQ(release["version"], "1.0.0");
    const auto& described = release["package"];
    EXPECT_EQ(described["fileName"], "brackwen-1.0.0.zip");
    EXPECT_EQ(described["url"], "./releases/brackwen-1.0.0.zip");
    // The digest is taken from the finished file on disk with the installer's own function, so it
    // covers exactly what a launcher would check after downloading.
    EXPECT_EQ(described["sha256"], *install::sha256_file(package));
    EXPECT_EQ(described["size"], fs::file_size(package));
    EXPECT_EQ(described["executable"], "Brackwen");
    EXPECT_TRUE(std::regex_match(described["generatedAt"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}Z)")));
    std::vector<std::string> listed;
    for (const auto& file : described["files"]) {
      const std::string path = file["path"];
      listed.push_back(path);
      EXPECT_EQ(file["size"], fs::file_size(dir / "build" / path)) << path;
      EXPECT_EQ(file["sha256"], *install::sha256_file(dir / "build" / path)) << path;
    }
    // Compared as sequences, so the order of the files counts too. The empty directory is not
    // among them; it exists in the archive alone.
    EXPECT_EQ(listed, game_tree_files());

    // Our reader gets every byte back, with the executable's mode and the empty directory.
    auto archive = zip::open_zip_archive(package);
    ASSERT_TRUE(archive) << archive.error();
    std::vector<std::string> names;
    for (std::size_t i = 0; i < archive->entries().size(); ++i) {
      const auto& entry = archive->entries()[i];
      names.push_back(entry.name);
      // The name has been recorded, but a directory has no content or method worth comparing.
      if (entry.is_directory()) continue;
      EXPECT_EQ(entry.method, static_cast<std::uint16_t>(c.method)) << entry.name;
      EXPECT_EQ(entry_text(*archive, i), read_file(dir / "build" / entry.name)) << entry.name;
      if (entry.name == "Brackwen") {
        // The mode is optional in an entry, so its presence is asserted before it is read. The
        // mask 0777 drops the file type bits that share the field.
        ASSERT_TRUE(entry.unix_mode());
        EXPECT_EQ(*entry.unix_mode() & 0777, 0755u);
      }
    }
    auto expected_names = game_tree_files();
    // Just the empty directory has an entry of its own, after the files. A directory that holds
    // files, such as data, is implied by their paths.
    expected_names.push_back("saves/");
    EXPECT_EQ(names, expected_names);

    if (c.standard_tool_reads_it) {
      // A second opinion from a tool that shares no code with the writer: an error made alike in
      // our writer and reader would pass the checks above.
      const auto unzip = run_program({"/usr/bin/unzip", "-t", package.string()});
      EXPECT_EQ(unzip.status, 0) << unzip.out << unzip.err;
      EXPECT_NE(unzip.out.find("No errors detected"), std::string::npos) << unzip.out;
    }
    // Without a package path, verify has to find the archive by way of the URL in the manifest,
    // which tests that link as well.
    auto verified = verify_release(options.manifest, std::nullopt);
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->problems, std::vector<std::string>{});
    EXPECT_EQ(verified->listed_files, 4u);
  }
}

// Packs three times over one manifest: a new version, the same version again, and then an older
// one, which is refused. Each step builds on the manifest the previous one left.
TEST(ReleasePack, KeepsTheManifestAndMovesOlderReleasesDown) {
  TempDir dir;
  write_game_tree(dir / "build");
  PackOptions options = options_for(dir, "0.9.0");
  // The members are deliberately not in alphabetical order, and one of them is unknown to the
  // launcher, so a rewrite that sorts or drops members is caught.
  const std::string existing = R"({
  "productName": "Lanternfall",
  "channelLabel": "Online Alpha",
  "remoteManifestUrl": "https://play.example/launcher/manifest.json",
  "server": {"host": "alpha.example", "port": 24560, "password": "quartz-pebble7"},
  "somethingElse": [1, {"b": 2, "a": 1}],
  "releases": [
    {"version": "0.8.0", "title": "Old", "notes": [{"kind": "fix", "label": "x", "title": "t", "body": "b"}],
     "package": {"url": "./releases/old.zip", "sha256": "aa", "executable": "Old", "source": "builds/old"}}
  ],
  "localDetectedVersion": "0.4.0-local"
}
)";
  write_file(options.manifest, existing);
  // ordered_json keeps members in the order of the text. The plain json type sorts them, and the
  // comparison of keys below would then prove nothing.
  const auto before = nlohmann::ordered_json::parse(existing);

  auto first = pack_release(options);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->replaced_release);
  EXPECT_EQ(first->file_name, "lanternfall-0.9.0.zip");
  auto after = read_manifest(options.manifest);
  std::vector<std::string> keys_before, keys_after;
  for (const auto& [key, value] : before.items()) keys_before.push_back(key);
  for (const auto& [key, value] : after.items()) keys_after.push_back(key);
  EXPECT_EQ(keys_after, keys_before);
  for (const auto& [key, value] : before.items()) {
    // The releases are the one member that packing may change; they are checked separately below.
    if (key != "releases") {
      EXPECT_EQ(after[key], value) << key;
    }
  }
  ASSERT_EQ(after["releases"].size(), 2u);
  EXPECT_EQ(after["releases"][0]["version"], "0.9.0");
  // The older release moves from place 0 to place 1 with its contents untouched, including the
  // "source" member.
  EXPECT_EQ(after["releases"][1], before["releases"][0]);

  // The developer writes the notes; packing the same version again keeps them and the place.
  after["releases"][0]["title"] = "Lanterns";
  write_file(options.manifest, after.dump(2));
  // New file content forces a new digest, so a package entry left over from the first run could
  // not pass for the second one.
  write_game_tree(dir / "build", 'b');
  options.executable = (dir / "build" / "Brackwen").string();  // absolute, inside the build
  auto again = pack_release(options);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->replaced_release);
  auto repacked = read_manifest(options.manifest);
  // Still two releases: version 0.9.0 was already at the top, so its package is replaced in place
  // and no third entry appears.
  ASSERT_EQ(repacked["releases"].size(), 2u);
  EXPECT_EQ(repacked["releases"][0]["title"], "Lanterns");
  EXPECT_EQ(repacked["releases"][0]["package"]["sha256"], again->package_sha256);
  EXPECT_NE(again->package_sha256, first->package_sha256);
  // The absolute path given above is stored relative to the build directory, since a path from the
  // packing machine would mean nothing to a player.
  EXPECT_EQ(repacked["releases"][0]["package"]["executable"], "Brackwen");
  EXPECT_EQ(repacked["releases"][1], before["releases"][0]);

  // An older release's version is not published again on top.
  const std::string settled = read_file(options.manifest);
  // 0.8.0 is now in second place. Repacking is allowed for the release at the top, not for one
  // below it.
  options.version = "0.8.0";
  auto older = pack_release(options);
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error(), "Version 0.8.0 is already in the manifest as an older release; pick a new version.");
  EXPECT_EQ(read_file(options.manifest), settled);
  EXPECT_FALSE(fs::exists(dir / "publish" / "releases" / "lanternfall-0.8.0.zip"));
}

// Each case starts from a valid tree and valid options and spoils one thing, so the message can be
// traced to that one change.
TEST(ReleasePack, RefusesBadInputAndWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&, PackOptions&)> arrange;
    // A function and not a string, because many messages contain the temporary directory's path,
    // which is known only once the case runs.
    std::function<std::string(const TempDir&)> message;
  };
  // Wraps a fixed message as such a function. The text is captured by value because the returned
  // function outlives this call.
  const auto text = [](std::string message) {
    return [message](const TempDir&) { return message; };
  };
  const std::vector<Case> cases = {
      {"missing build directory", [](const TempDir& d, PackOptions& o) { o.build_dir = d / "nowhere"; },
       [](const TempDir& d) { return "Build directory does not exist: " + (d / "nowhere").string(); }},
      {"build directory is a file",
       [](const TempDir& d, PackOptions& o) {
         write_file(d / "file", "x");
         o.build_dir = d / "file";
       },
       [](const TempDir& d) { return "Build directory is not a directory: " + (d / "file").string(); }},
      {"empty build directory",
       [](const TempDir& d, PackOptions& o) {
         // A subdirectory without files still counts as empty. Empty directories are packed along
         // with files, but they do not make a release by themselves.
         fs::create_directories(d / "bare" / "sub");
         o.build_dir = d / "bare";
       },
       [](const TempDir& d) { return "Build directory holds no files: " + (d / "bare").string(); }},
      {"executable missing", [](const TempDir&, PackOptions& o) { o.executable = "Game"; },
       text("Executable is not a file in the build directory: Game")},
      {"executable is a directory", [](const TempDir&, PackOptions& o) { o.executable = "data"; },
       text("Executable is not a file in the build directory: data")},
      {"executable outside",
       [](const TempDir& d, PackOptions& o) {
         // The file really exists, so the refusal is about where it lies and not about its
         // absence. The absolute path further down is the same case in another spelling.
         write_file(d / "Outside", "x");
         o.executable = "../Outside";
       },
       text("Executable is not a file in the build directory: ../Outside")},
      {"absolute executable outside",
       [](const TempDir& d, PackOptions& o) {
         write_file(d / "Outside", "x");
         o.executable = (d / "Outside").string();
       },
       [](const TempDir& d) { return "Executable is not a file in the build directory: " + (d / "Outside").string(); }},
      {"empty version", [](const TempDir&, PackOptions& o) { o.version = ""; }, text("Version must not be empty.")},
      {"dot version", [](const TempDir&, PackOptions& o) { o.version = "."; },
       text("Version \".\" is not a valid directory name.")},
      {"dot-dot version", [](const TempDir&, PackOptions& o) { o.version = ".."; },
       text("Version \"..\" is not a valid directory name.")},
      {"version with a space", [](const TempDir&, PackOptions& o) { o.version = "1.0 beta"; },
       text("Version \"1.0 beta\" is not a valid directory name: use only letters, digits, '-', '.' and '_'.")},
      {"version with a separator", [](const TempDir&, PackOptions& o) { o.version = "1/0"; },
       text("Version \"1/0\" is not a valid directory name: use only letters, digits, '-', '.' and '_'.")},
      {"output inside the build",
       [](const TempDir& d, PackOptions& o) { o.out_dir = d / "build" / "releases"; },
       [](const TempDir& d) {
         // Packages written into the build would become part of it, and a later pack would take
         // them in.
         return "Output directory must not be inside the build directory: " + (d / "build" / "releases").string();
       }},
      {"manifest not JSON",
       [](const TempDir&, PackOptions& o) { write_file(o.manifest, "{\"releases\": ["); },
       text("Could not parse launcher manifest: parse error at line 1, column 15: syntax error while "
            "parsing value - unexpected end of input; expected '[', '{', or a literal")},
      {"manifest without releases",
       [](const TempDir&, PackOptions& o) { write_file(o.manifest, "{\"productName\": \"Brackwen\"}"); },
       text("Could not parse launcher manifest: missing field `releases`")},
      {"broken link",
       [](const TempDir& d, PackOptions&) { fs::create_symlink(d / "gone", d / "build" / "link"); },
       text("Cannot pack a broken symbolic link: link")},
      {"link to a directory",
       [](const TempDir& d, PackOptions&) { fs::create_directory_symlink(d / "build" / "data", d / "build" / "more"); },
       text("Cannot pack a symbolic link to a directory: more")},
      {"named pipe", [](const TempDir& d, PackOptions&) { ::mkfifo((d / "build" / "pipe").c_str(), 0644); },
       text("Cannot pack pipe: it is not a regular file or a directory.")},
      {"backslash in a name", [](const TempDir& d, PackOptions&) { write_file(d / "build" / "a\\b", "x"); },
       text("Cannot pack a file whose name holds a backslash: a\\b")},
      // Reading this file fails even for root, after the package has been started.
      {"unreadable file",
       [](const TempDir& d, PackOptions&) { fs::create_symlink("/proc/self/mem", d / "build" / "zz-memory"); },
       [](const TempDir& d) { return "Could not read " + (d / "build" / "zz-memory").string() + ": Input/output error"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_game_tree(dir / "build");
    PackOptions options = options_for(dir);
    // Some cases write a manifest here, and the walk at the end of the loop needs the directory: a
    // recursive iterator throws when its start does not exist.
    fs::create_directories(options.manifest.parent_path());
    // Runs after the tree and the default options are in place, since the cases change one or the
    // other.
    c.arrange(dir, options);
    const std::string manifest_before = read_file(options.manifest);
    auto report = pack_release(options);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), c.message(dir));
    EXPECT_EQ(read_file(options.manifest), manifest_before);
    // Nothing half-written: no package, no temporary file, only what the case itself made.
    for (const auto& entry : fs::recursive_directory_iterator(dir / "publish")) {
      if (entry.is_directory()) continue;
      // The manifest is let through because some cases create it themselves; its content was
      // compared just above. Any other file below publish is something the failed pack left
      // behind.
      EXPECT_EQ(entry.path(), options.manifest) << "left behind: " << entry.path();
    }
  }
}

// Pins the exit codes: 0 for success, 1 when the work fails or verify finds a problem, and 2 when
// the command line itself is wrong.
TEST(ReleaseCli, PacksVerifiesAndRefusesBadUsage) {
  TempDir dir;
  write_game_tree(dir / "build");
  const std::string manifest = (dir / "manifest.local.json").string();
  const std::string build = (dir / "build").string();

  // Uses both spellings of an option, "--name=value" and "--name value", in one command.
  const auto packed = run_program({BRACKWEN_RELEASE_PROGRAM, "pack", build, "--version", "2.0",
                                   "--executable=Brackwen", "--method", "zstd", "--manifest", manifest,
                                   "--out", (dir / "elsewhere").string()});
  ASSERT_EQ(packed.status, 0) << packed.err;
  EXPECT_NE(packed.out.find("Packed 4 files"), std::string::npos) << packed.out;
  // Without --url the manifest names the package where it was written.
  EXPECT_EQ(packed.out.find("Note:"), std::string::npos) << packed.out;
  // The URL is relative to the manifest's directory. The manifest lies at the top of the temporary
  // directory and the package in elsewhere, hence "./elsewhere/".
  EXPECT_EQ(read_manifest(manifest)["releases"][0]["package"]["url"], "./elsewhere/brackwen-2.0.zip");
  const std::string package = (dir / "elsewhere" / "brackwen-2.0.zip").string();
  const auto found = run_program({BRACKWEN_RELEASE_PROGRAM, "verify", manifest});
  EXPECT_EQ(found.status, 0) << found.out << found.err;
  EXPECT_EQ(found.out, "OK: " + package + " matches release 2.0 (4 files verified)\n");

  // A URL that does not lead there is noted; verify then needs the package named.
  const auto misnamed = run_program({BRACKWEN_RELEASE_PROGRAM, "pack", build, "--version", "2.0",
                                     "--executable=Brackwen", "--manifest", manifest, "--out",
                                     (dir / "elsewhere").string(), "--url", "./releases/brackwen-2.0.zip"});
  ASSERT_EQ(misnamed.status, 0) << misnamed.err;
  EXPECT_NE(misnamed.out.find("Note: the manifest names the package as ./releases/brackwen-2.0.zip"),
            std::string::npos)
      << misnamed.out;
  // Naming the package bypasses the URL; digest and files still have to match the manifest.
  const auto verified = run_program({BRACKWEN_RELEASE_PROGRAM, "verify", manifest, package});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.out, "OK: " + package + " matches release 2.0 (4 files verified)\n");
  const auto not_found = run_program({BRACKWEN_RELEASE_PROGRAM, "verify", manifest});
  EXPECT_EQ(not_found.status, 1);
  const std::string expected_place = (dir / "releases" / "brackwen-2.0.zip").string();
  // Findings go to the normal output, since reporting them is what verify is for. The place named
  // is where the URL leads from the manifest's directory, and not where the package lies.
  EXPECT_EQ(not_found.out, "problem: Release package is missing: " + expected_place +
                               "\n1 problem found in release 2.0 (" + expected_place + ")\n");

  struct Usage {
    std::vector<std::string> arguments;
    std::string problem;
  };
  // The arguments start at the command, without the program name. "B" is not a file in the build,
  // yet the method and the option are what get reported: the command line is judged before the
  // build is looked at.
  for (const Usage& u : std::vector<Usage>{
           {{}, "a command is needed"},
           {{"publish"}, "unknown command 'publish'"},
           {{"pack", build, "--executable", "Brackwen"}, "pack needs --version"},
           {{"pack", build, "--version", "1"}, "pack needs --executable"},
           {{"pack", "--version", "1", "--executable", "Brackwen"}, "pack needs BUILD_DIR"},
           {{"pack", build, "--version", "1", "--executable", "B", "--method", "bzip2"},
            "unknown method 'bzip2' (deflate, zstd or stored)"},
           {{"pack", build, "--version", "1", "--executable", "B", "--level", "9"}, "unknown option '--level'"},
           {{"pack", build, "--version"}, "--version needs a value"},
           {{"verify"}, "verify needs MANIFEST and at most one PACKAGE"},
       }) {
    SCOPED_TRACE(u.problem);
    std::ostringstream out, err;
    EXPECT_EQ(run_release_command(u.arguments, out, err), 2);
    // Just the first line of the error output is compared, so whatever follows it may change
    // freely.
    EXPECT_EQ(err.str().substr(0, err.str().find('\n')), "brackwen-release: " + u.problem);
  }
  std::ostringstream out, err;
  // This command line is complete, so it gets past the usage checks; the version is refused by the
  // packing itself, hence 1 and not 2.
  EXPECT_EQ(run_release_command({"pack", build, "--version", "..", "--executable", "Brackwen"}, out, err), 1);
  EXPECT_EQ(err.str(), "brackwen-release: Version \"..\" is not a valid directory name.\n");
}

// The URL is worked out from the manifest's directory, publish. An output in publish/out/sub gives
// "./out/sub/", publish itself gives "./", and a sibling directory needs "../".
TEST(ReleasePack, DefaultUrlLeadsFromTheManifestToThePackage) {
  const struct {
    std::optional<std::string> out;  // relative to the temporary directory
    std::string url;
    bool reaches;
  } cases[] = {
      {std::nullopt, "./releases/brackwen-1.0.0.zip", true},
      {"publish/out/sub", "./out/sub/brackwen-1.0.0.zip", true},
      {"publish", "./brackwen-1.0.0.zip", true},
      // Right for a published tree, but the launcher refuses ".." beside a local manifest.
      {"outside", "../outside/brackwen-1.0.0.zip", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    TempDir dir;
    write_game_tree(dir / "build");
    PackOptions options = options_for(dir);
    // Left unset for the first case, so that the default, a releases directory beside the
    // manifest, is what gets tested.
    if (c.out) options.out_dir = dir / *c.out;
    auto report = pack_release(options);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->url, c.url);
    EXPECT_EQ(read_manifest(options.manifest)["releases"][0]["package"]["url"], c.url);
    // The pack succeeds in the last case too; the flag in the report is what tells the caller that
    // a local launcher would not follow the URL.
    EXPECT_EQ(report->url_reaches_package, c.reaches);
  }
}

TEST(ReleasePack, TimestampsAreUtcWithSevenFractionalDigits) {
  using namespace std::chrono;
  // 223839300 ns is 0.2238393 s, which fills the seven digits exactly, so no rounding is involved.
  // The cast is needed because the system clock may tick more coarsely than nanoseconds, and that
  // conversion is not implicit.
  const auto time = sys_days{year{2026} / 7 / 12} + hours{15} + minutes{22} + seconds{45} +
                    duration_cast<system_clock::duration>(nanoseconds{223839300});
  EXPECT_EQ(utc_timestamp_text(time), "2026-07-12T15:22:45.2238393Z");
  // The epoch has no fraction at all, so this checks that the seven digits are written as zeros
  // and not dropped.
  EXPECT_EQ(utc_timestamp_text(system_clock::time_point{}), "1970-01-01T00:00:00.0000000Z");
}

}  // namespace
}  // namespace brackwen::release
