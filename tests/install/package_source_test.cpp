/*
 * Checks how a release's package reference becomes a file on disk that can be installed from. The
 * remote tests serve a body from a loopback server, call resolve_package_file or the whole
 * install_game, and then compare the outcome with the number of requests and the exact names left
 * in the downloads directory. The local tests resolve relative references against the manifest's
 * directory, and the last one calls check_package_file directly. Each test works in directories of
 * its own; what they share is one constant body and the retry schedule, which a test that changes
 * it has to put back.
 */
#include "install/source/package_source.h"

#include <atomic>

#include <gtest/gtest.h>

#include "install/flaky_server.h"
#include "install/install.h"
#include "install/install_fixture.h"
#include "install/no_waits.h"
#include "install/source/download.h"
#include "net/loopback_server.h"

namespace brackwen::install {
namespace {

using namespace brackwen::install::testing;
using brackwen::testing::LoopbackServer;
using brackwen::testing::read_file;
using brackwen::testing::write_file;

using namespace std::chrono_literals;

// The digest is that of `body`, whatever the server really sends, so a test provokes a mismatch by
// serving other bytes. No file name is set here, which leaves the name in the cache to come from
// the URL.
manifest::LauncherRelease release_for(const std::string& body, std::string url,
                                      std::optional<uint64_t> size) {
  manifest::LauncherRelease release;
  release.version = "1.0";
  release.package.url = std::move(url);
  release.package.sha256 = sha256_hex(body);
  release.package.size = size;
  release.package.executable = "game";
  return release;
}

// Only the source path is filled in, because relative references and the manifest's directory are
// derived from it; the release itself is passed to resolve_package_file separately.
manifest::LoadedManifest loaded_from(const std::filesystem::path& source) {
  manifest::LoadedManifest loaded;
  loaded.source_path = source;
  return loaded;
}

// Yields the same text on every run: 0,7919,5831,3743, and so on, about 244 KB in all. The largest
// product, 49999 * 7919, is below 400 million and fits in an int.
const std::string kBody = [] {
  std::string body;
  for (int i = 0; i < 50000; ++i) body += std::to_string(i * 7919 % 10007) + ",";
  return body;
}();

TEST(RemotePackage, DownloadsOnceThenReusesTheCachedCopyUntilItChanges) {
  InstallSandbox box;
  LoopbackServer server;
  server.routes().Get("/pkg/game.zip", [&](const httplib::Request&, httplib::Response& res) {
    server.count_request();
    res.set_content(kBody, "application/zip");
  });
  server.start();
  // The query string takes no part in the route, and the cached file is expected to be named
  // game.zip without it.
  const auto release = release_for(kBody, server.url("/pkg/game.zip?token=1"), kBody.size());
  const auto loaded = loaded_from(box.manifest_path());

  auto first = resolve_package_file(loaded, release);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, box.downloads() / "game.zip");
  EXPECT_EQ(server.request_count(), 1);
  // Comparing the full list of names also shows that no temporary file outlived the download.
  EXPECT_EQ(list_names(box.downloads()), std::vector<std::string>{"game.zip"});

  ASSERT_TRUE(resolve_package_file(loaded, release));
  EXPECT_EQ(server.request_count(), 1);

  // Flipping one bit keeps the length, so a size check cannot notice the change; only hashing the
  // cached copy again can lead to the second request.
  std::string changed = kBody;
  changed[kBody.size() / 2] ^= 1;
  write_file(box.downloads() / "game.zip", changed);
  ASSERT_TRUE(resolve_package_file(loaded, release));
  EXPECT_EQ(server.request_count(), 2);
  EXPECT_EQ(read_file(box.downloads() / "game.zip"), kBody);
  EXPECT_EQ(list_names(box.downloads()), std::vector<std::string>{"game.zip"});
}

// A transfer that fails or brings the wrong bytes never disturbs the cached copy.
TEST(RemotePackage, FailedOrRejectedDownloadsLeaveTheCacheAsItWas) {
  struct Case {
    const char* path;
    std::string message;
    bool prefix_only;
    // True where the bytes received so far are kept as game.zip.partial for a later attempt, as
    // opposed to a body that was refused and dropped.
    bool temp_kept;
  };
  const std::vector<Case> cases = {
      {"/missing.zip", "Could not download release package: HTTP 404 Not Found", false, false},
      {"/wrong.zip", "Downloaded package failed verification.", false, false},
      {"/endless.zip", "Downloaded package failed verification.", false, false},
      {"/cut.zip", "Could not download release package: the connection was closed early", false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    InstallSandbox box;
    LoopbackServer server;
    server.routes().Get("/missing.zip", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not here", "text/plain");
    });
    server.routes().Get("/wrong.zip", [](const httplib::Request&, httplib::Response& res) {
      std::string wrong = kBody;
      // The length still equals the listed size, which leaves the digest as the only thing that
      // can reject this body.
      wrong[0] ^= 1;
      res.set_content(wrong, "application/zip");
    });
    server.routes().Get("/endless.zip", [](const httplib::Request&, httplib::Response& res) {
      // Twice the listed size, and its first half is the genuine package, so it has to be refused
      // for what follows that half.
      res.set_content(kBody + kBody, "application/zip");
    });
    server.routes().Get("/cut.zip", [](const httplib::Request&, httplib::Response& res) {
      // The declared length is the whole body, so ending after half of it is a broken transfer and
      // not a short file. The provider is called first with offset 0 and writes half; the next
      // call has a larger offset and returns false. Retries fare no better, since a try that
      // starts at a later offset is ended at once.
      res.set_content_provider(kBody.size(), "application/zip",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) return false;  // hang up halfway
                                 sink.write(kBody.data(), kBody.size() / 2);
                                 return true;
                               });
    });
    server.start();
    // These bytes cannot match the release's digest, so a download is forced, and finding them
    // intact afterwards shows that the cached name is replaced only after verification.
    write_file(box.downloads() / "game.zip", "stale copy");

    auto release = release_for(kBody, server.url(c.path), kBody.size());
    // Without an explicit name, each case would be cached under the name in its own URL, such as
    // wrong.zip, and the stale game.zip would never be at stake.
    release.package.file_name = "game.zip";
    auto resolved = resolve_package_file(loaded_from(box.manifest_path()), release);
    ASSERT_FALSE(resolved);
    if (c.prefix_only) {
      EXPECT_EQ(resolved.error().substr(0, c.message.size()), c.message) << resolved.error();
    } else {
      EXPECT_EQ(resolved.error(), c.message);
    }
    EXPECT_EQ(read_file(box.downloads() / "game.zip"), "stale copy");
    const auto names = list_names(box.downloads());
    if (c.temp_kept) {
      EXPECT_EQ(names, (std::vector<std::string>{"game.zip", "game.zip.partial"}));
    } else {
      EXPECT_EQ(names, std::vector<std::string>{"game.zip"});
    }
  }
}

// With no listed size, a body that never ends is cut off at what the listed files could take,
// and without a file list nothing is fetched at all.
TEST(RemotePackage, WithoutASizeTheFileListBoundsTheDownload) {
  InstallSandbox box;
  LoopbackServer server;
  // Atomic because the handler adds to it on the server's side while the test body reads it.
  std::atomic<uint64_t> sent{0};
  server.routes().Get("/endless.zip", [&](const httplib::Request&, httplib::Response& res) {
    server.count_request();
    // A chunked response announces no total length, so the client cannot refuse it up front and
    // has to count what arrives.
    res.set_chunked_content_provider("application/zip", [&](size_t, httplib::DataSink& sink) {
      const std::string chunk(64 * 1024, 'x');
      sent += chunk.size();
      // The handler itself gives up at 64 MiB, or 67,108,864 bytes, so the test ends even if the
      // client never hangs up. The bound checked below comes to 9,442,184 bytes, far enough under
      // that to tell the two endings apart.
      return sent < (64u << 20) && sink.write(chunk.data(), chunk.size());
    });
  });
  server.start();

  auto release = release_for(kBody, server.url("/endless.zip"), std::nullopt);
  release.package.files = std::vector<manifest::ReleaseFile>{{"a", 1000, "aa"}, {"b", 2000, "bb"}};
  auto bounded = resolve_package_file(loaded_from(box.manifest_path()), release);
  ASSERT_FALSE(bounded);
  EXPECT_EQ(bounded.error(), "Downloaded package failed verification.");
  // 3,000 listed bytes + 1 kB per file + 1 MB of slack, and what was in flight when it stopped.
  EXPECT_LT(sent.load(), (1u << 20) + 5000 + (8u << 20));
  // Unlike a transfer that was cut off, a body that ran past its bound leaves no partial file to
  // resume.
  EXPECT_TRUE(list_names(box.downloads()).empty());

  // With neither a size nor a file list there is nothing to compute a bound from. The request
  // count staying at 1 shows that the refusal comes before the server is contacted.
  release.package.files.reset();
  auto unbounded = resolve_package_file(loaded_from(box.manifest_path()), release);
  ASSERT_FALSE(unbounded);
  EXPECT_EQ(unbounded.error(), "Release package file manifest is empty.");
  EXPECT_EQ(server.request_count(), 1);
}

TEST(RemotePackage, AnInstallDownloadsOnceAndReinstallsFromTheCache) {
  InstallSandbox box;
  const std::vector<PackageEntry> entries = {{"game", "#!/bin/sh\n"}, {"data/a.bin", kBody}};
  const std::string zip = build_zip(entries);
  LoopbackServer server;
  server.routes().Get("/releases/game-1.0.zip", [&](const httplib::Request&, httplib::Response& res) {
    server.count_request();
    res.set_content(zip, "application/zip");
  });
  server.start();
  box.write_manifest({release_json("1.0", zip, server.url("/releases/game-1.0.zip"), entries, "game")});

  // The second round installs a version that is already there and must still report both files as
  // verified, while the request count below stays at one.
  for (int round = 0; round < 2; ++round) {
    auto status = install_game();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->to_json()["verifiedFiles"], 2);
  }
  EXPECT_EQ(server.request_count(), 1);
  EXPECT_EQ(read_file(box.downloads() / "game-1.0.zip"), zip);
  EXPECT_EQ(read_file(box.versions() / "1.0" / "data" / "a.bin"), kBody);
}

TEST(RemotePackage, AnInstallCutTwiceSucceedsInOneCommandFetchingEachByteOnce) {
  InstallSandbox box;
  // The large entry is stored uncompressed, which keeps the archive at roughly 730 KB, so that a
  // third of it is a sizeable piece to lose.
  const std::vector<PackageEntry> entries = {{"game", "#!/bin/sh\n"},
                                             {"data/a.bin", kBody + kBody + kBody, {}, true}};
  const std::string zip = build_zip(entries);
  FlakyPackageServer server(zip);
  box.write_manifest({release_json("1.0", zip, server.url(), entries, "game")});
  server.cut_after(zip.size() / 3, 2);

  auto status = install_game();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(server.ranges_asked().size(), 3u);
  // Each cut is allowed 65,536 bytes sent but not kept, 131,072 for both. Starting over after a
  // cut would send at least another third, about 244 KB, and break the limit.
  EXPECT_LE(server.bytes_sent(), zip.size() + 2 * 65536);
  EXPECT_EQ(list_names(box.downloads()), std::vector<std::string>{"package.zip"});
}

// Bytes on disk that do not belong to the package are caught by the digest of the whole file,
// and the next attempt starts from zero.
TEST(RemotePackage, AResumedFileWithTheWrongDigestIsDiscarded) {
  InstallSandbox box;
  FlakyPackageServer server(kBody);
  auto release = release_for(kBody, server.url(), kBody.size());
  const auto loaded = loaded_from(box.manifest_path());
  // An empty schedule leaves no second try, so the single cut fails the call and its half stays on
  // disk.
  net::set_retry_schedule({{}});
  server.cut_after(kBody.size() / 2, 1);
  ASSERT_FALSE(resolve_package_file(loaded, release));
  // The schedule outlives this test, so the one without delays is put back before anything else
  // downloads.
  net::set_retry_schedule({{0ms, 0ms, 0ms, 0ms}});
  const auto partial = box.downloads() / "package.zip.partial";
  std::string on_disk = read_file(partial);
  // The length stays the same, so the resumed request still starts exactly where the cut left off
  // and the damage goes unseen until the digest is taken.
  on_disk[10] ^= 1;
  write_file(partial, on_disk);

  auto resumed = resolve_package_file(loaded, release);
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error(), "Downloaded package failed verification.");
  EXPECT_EQ(server.ranges_asked().back(), "bytes=" + std::to_string(kBody.size() / 2) + "-");
  // The partial file has to go as well: if it stayed, the next attempt would resume from the same
  // damaged bytes and fail again.
  EXPECT_TRUE(list_names(box.downloads()).empty());

  auto fresh = resolve_package_file(loaded, release);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(server.ranges_asked().back(), "");
  EXPECT_EQ(read_file(*fresh), kBody);
}

// An update downloaded whole leaves only its own package behind: not the earlier release's, nor
// partial or abandoned downloads. (The two releases share no file, so nothing is fetched by range.)
TEST(RemotePackage, AfterAnUpdateTheCacheHoldsOnlyTheNewPackage) {
  InstallSandbox box;
  LoopbackServer server;
  brackwen::testing::ServedFiles files(server);
  server.start();
  const std::vector<PackageEntry> entries = {{"game", "#!/bin/sh\n"}, {"data/a.bin", kBody}};
  const std::vector<PackageEntry> entries_b = {{"game", "#!/bin/sh\n# 2\n"},
                                               {"data/a.bin", kBody + "2"}};
  const std::string zip_a = build_zip(entries);
  const std::string zip_b = build_zip(entries_b);
  files.set("/a.zip", zip_a);
  files.set("/b.zip", zip_b);
  box.write_manifest({release_json("1.0", zip_a, server.url("/a.zip"), entries, "game")});
  ASSERT_TRUE(install_game());
  // The leftovers are planted between the two installs, so it must be the second one that clears
  // them: an abandoned download, a partial file and the JSON file beside it, none bearing the name
  // of either release's package.
  write_file(box.downloads() / "old.zip.download-1700000000000", "abandoned");
  write_file(box.downloads() / "other.zip.partial", "part");
  write_file(box.downloads() / "other.zip.partial.json", "{}");

  box.write_manifest({release_json("2.0", zip_b, server.url("/b.zip"), entries_b, "game")});
  auto updated = install_game();
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(list_names(box.downloads()), std::vector<std::string>{"b.zip"});
}

// A relative reference is looked up beside the manifest first and then under resources/launcher.
// Here a.zip exists in both places and b.zip only in the second.
TEST(LocalPackage, TheFirstPlaceHoldingTheFileWins) {
  InstallSandbox box;
  write_file(box.site() / "releases" / "a.zip", kBody);
  write_file(box.site() / "resources" / "launcher" / "releases" / "b.zip", kBody);
  write_file(box.site() / "resources" / "launcher" / "releases" / "a.zip", "shadowed");
  const auto loaded = loaded_from(box.manifest_path());
  struct Case {
    const char* url;
    std::filesystem::path found;
  };
  // Leading "./" parts may repeat, and a backslash counts as a separator on every system, so the
  // first three spellings lead to the same file.
  const std::vector<Case> cases = {
      {"./releases/a.zip", box.site() / "releases" / "a.zip"},
      {"././releases/a.zip", box.site() / "releases" / "a.zip"},
      {"releases\\a.zip", box.site() / "releases" / "a.zip"},
      {"./releases/b.zip", box.site() / "resources" / "launcher" / "releases" / "b.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto resolved = resolve_package_file(loaded, release_for(kBody, c.url, std::nullopt));
    ASSERT_TRUE(resolved) << resolved.error();
    // Both sides are normalized because the returned path may still carry parts such as "./"; the
    // comparison is of where the paths lead, not of their spelling.
    EXPECT_EQ(resolved->lexically_normal(), c.found.lexically_normal());
  }
}

TEST(LocalPackage, LookupFailuresNameTheProblem) {
  InstallSandbox box;
  const auto loaded = loaded_from(box.manifest_path());
  const std::string site = box.site().string();
  // The reference joins the manifest's directory as each system joins names.
  const std::string separator(1, static_cast<char>(std::filesystem::path::preferred_separator));
  struct Case {
    const char* url;
    std::string message;
  };
  // A missing file is reported at its place beside the manifest, not at the fallback. In the
  // unsafe cases a leading "./" is dropped from the message but inner ".." parts stay as written:
  // "./a/../../outside.zip" is reported as "a/../../outside.zip".
  const std::vector<Case> cases = {
      {"./releases/none.zip", "Release package is missing: " + site + separator + "releases/none.zip"},
      // Only a lowercase scheme makes a reference remote.
      {"HTTP://127.0.0.1:9/x.zip",
       "Release package is missing: " + site + separator + "HTTP://127.0.0.1:9/x.zip"},
      {"../outside.zip", "Unsafe path: ../outside.zip"},
      {"./a/../../outside.zip", "Unsafe path: a/../../outside.zip"},
      {"/abs.zip", "Unsafe absolute path: /abs.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto resolved = resolve_package_file(loaded, release_for(kBody, c.url, std::nullopt));
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), c.message);
  }
  auto rootless = resolve_package_file(loaded_from(""), release_for(kBody, "a.zip", std::nullopt));
  ASSERT_FALSE(rootless);
  EXPECT_EQ(rootless.error(), "Could not resolve manifest directory.");
}

// The file must exist as a regular file, then match the size if one is listed, then match the
// digest.
TEST(CheckPackageFile, SizeThenDigestDecide) {
  TempDir dir;
  const auto file = dir / "pkg.zip";
  write_file(file, std::string(1000, 'p'));
  const std::string digest = sha256_hex(std::string(1000, 'p'));
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));

  manifest::ReleasePackage package;
  package.sha256 = digest;
  EXPECT_TRUE(check_package_file(file, package));  // no size: the digest alone decides
  package.size = 1000;
  EXPECT_TRUE(check_package_file(file, package));

  struct Case {
    const char* label;
    std::filesystem::path path;
    std::optional<uint64_t> size;
    std::string sha256;
    std::string message;
  };
  // The size row carries the correct digest, so its message shows that a wrong size is enough to
  // refuse a file. The capitals row differs from the right digest only in letter case, which shows
  // that the comparison is exact.
  const std::vector<Case> cases = {
      {"size", file, 165509757, digest, "Package size mismatch. Expected 165509757, got 1000."},
      {"capitals", file, 1000, upper, "Package SHA256 mismatch."},
      {"directory", dir.path(), std::nullopt, digest, "Release package is missing: " + dir.path().string()},
      {"absent", dir / "nope.zip", 1000, digest, "Release package is missing: " + (dir / "nope.zip").string()},
  };
  // One package object serves all rows, so both fields are set again in each round and no row
  // inherits the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    package.size = c.size;
    package.sha256 = c.sha256;
    auto checked = check_package_file(c.path, package);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.message);
  }
}

}  // namespace
}  // namespace brackwen::install
