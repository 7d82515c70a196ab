#include "manifest/manifest_resolution.h"

#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "net/loopback_server.h"
#include "support/temp_dir.h"

namespace brackwen::manifest {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

TEST(OfflineSwitch, OnlyOneOrTrueInAnyCase) {
  const struct {
    std::string_view value;
    bool offline;
  } cases[] = {{"1", true},     {"true", true},   {"TRUE", true},   {"tRuE", true},
               {"yes", false},  {"0", false},     {" 1", false},    {"1 ", false},
               {"true ", false}, {"", false},     {"11", false},    {"truee", false},
               {"on", false},   {"t", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value));
    EXPECT_EQ(is_offline_value(c.value), c.offline);
  }
}

TEST(RemoteManifestUrls, TrimmedDeduplicatedEnvironmentFirst) {
  std::vector<std::string> urls;
  for (std::string_view text : {"  http://a  ", "", " \t\n", "\xC2\xA0http://b\xE3\x80\x80",
                                "http://a", "http://A", "http://b\r\n"}) {
    add_remote_manifest_url(urls, text);
  }
  EXPECT_EQ(urls, (std::vector<std::string>{"http://a", "http://b", "http://A"}));

  const struct {
    const char* name;
    std::optional<std::string> environment;
    const char* document;
    std::vector<std::string> expected;
  } cases[] = {
      {"environment before document, duplicates once",
       " http://a/m.json ; http://b/m.json,",
       R"({"remoteManifestUrl":"http://b/m.json","remoteManifestUrls":["http://c",5,null," "],
           "remoteManifestFallbackUrls":["http://d","http://a/m.json"]})",
       {"http://a/m.json", "http://b/m.json", "http://c", "http://d"}},
      {"every separator splits", "http://x,http://y;http://z", "{}",
       {"http://x", "http://y", "http://z"}},
      {"only separators", ",;,", "{}", {}},
      {"members of the wrong type are skipped", std::nullopt,
       R"({"remoteManifestUrl":7,"remoteManifestUrls":"http://x",
           "remoteManifestFallbackUrls":{"a":"http://y"}})",
       {}},
      {"fallbacks last", std::nullopt,
       R"({"remoteManifestFallbackUrls":["http://f"],"remoteManifestUrls":["http://m"],
           "remoteManifestUrl":"http://s"})",
       {"http://s", "http://m", "http://f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(remote_manifest_urls(c.environment, nlohmann::json::parse(c.document)), c.expected);
  }
}

TEST(ParseManifestText, NamesTheSourceAndThePlace) {
  auto parsed = parse_manifest_text("{\n  \"a\": }", "cached remote manifest");
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().rfind("Could not parse cached remote manifest: parse error at line 2, "
                                 "column ", 0),
            0u)
      << parsed.error();
}

TEST(ResolvePackageUrls, MakesPackageUrlsAbsoluteAndLeavesTheRest) {
  const struct {
    nlohmann::json reference;
    nlohmann::json expected;
  } cases[] = {
      {"./releases/x.zip", "http://h.test/launcher/releases/x.zip"},
      {"../x.zip", "http://h.test/x.zip"},
      {"//cdn.test/x.zip", "http://cdn.test/x.zip"},
      {"https://other.test/a.zip", "https://other.test/a.zip"},
      {"HTTPS://Other.TEST/a/../b.zip", "https://other.test/b.zip"},
      {"ftp://f.test/x.zip", "ftp://f.test/x.zip"},
      {"http://[::1", "http://[::1"},
      {5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference.dump());
    nlohmann::json document = {
        {"releases", {{{"package", {{"url", c.reference}}}}}},
        {"launcherUpdate", {{"url", "./setup.exe"}}},
    };
    resolve_package_urls(document, "http://h.test/launcher/manifest.json");
    EXPECT_EQ(document["releases"][0]["package"]["url"], c.expected);
    EXPECT_EQ(document["launcherUpdate"]["url"], "./setup.exe");
  }

  nlohmann::json odd = nlohmann::json::parse(
      R"({"releases":[5,{"package":"p"},{"package":{"url":"a.zip"}}]})");
  const nlohmann::json before = odd;
  resolve_package_urls(odd, "not a url");
  EXPECT_EQ(odd, before);
  resolve_package_urls(odd, "https://h.test/m.json");
  EXPECT_EQ(odd["releases"][2]["package"]["url"], "https://h.test/a.zip");
  EXPECT_EQ(odd["releases"][1], before["releases"][1]);
}

constexpr const char* kRemoteDocument =
    R"({"zeta":1,"releases":[{"version":"2.0","package":{"url":"./releases/x.zip","sha256":"bb",
    "executable":"G","files":[]}}],"launcherUpdate":{"version":"9","url":"./setup.exe",
    "sha256":"cc"},"Alpha":[true,null,1.5,"\u00fc",{}],"remoteManifestUrl":"PLACEHOLDER"})";

// The cache text of kRemoteDocument fetched from /launcher/manifest.json on `origin`.
std::string expected_cache_text(const std::string& origin, const std::string& remote_member) {
  return "{\n"
         "  \"Alpha\": [\n"
         "    true,\n"
         "    null,\n"
         "    1.5,\n"
         "    \"\xC3\xBC\",\n"
         "    {}\n"
         "  ],\n"
         "  \"launcherUpdate\": {\n"
         "    \"sha256\": \"cc\",\n"
         "    \"url\": \"./setup.exe\",\n"
         "    \"version\": \"9\"\n"
         "  },\n"
         "  \"releases\": [\n"
         "    {\n"
         "      \"package\": {\n"
         "        \"executable\": \"G\",\n"
         "        \"files\": [],\n"
         "        \"sha256\": \"bb\",\n"
         "        \"url\": \"" + origin + "/launcher/releases/x.zip\"\n"
         "      },\n"
         "      \"version\": \"2.0\"\n"
         "    }\n"
         "  ],\n"
         "  \"remoteManifestUrl\": \"" + remote_member + "\",\n"
         "  \"zeta\": 1\n"
         "}\n";
}

TEST(WriteManifestCache, SortedIndentedOneLineFeedReplacedWhole) {
  TempDir dir;
  const fs::path cache = dir / "deep/er/manifest.remote.cached.json";
  auto document = parse_manifest_text(kRemoteDocument, "x");
  ASSERT_TRUE(document);
  (*document)["remoteManifestUrl"] = "http://r";
  resolve_package_urls(*document, "http://o.test/launcher/manifest.json");
  ASSERT_TRUE(write_manifest_cache(cache, *document));
  EXPECT_EQ(read_file(cache), expected_cache_text("http://o.test", "http://r"));

  // A shorter document leaves nothing of the longer one behind, and no temporary file stays.
  ASSERT_TRUE(write_manifest_cache(cache, nlohmann::json::object()));
  EXPECT_EQ(read_file(cache), "{}\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(cache.parent_path()), fs::directory_iterator()), 1);

  write_file(dir / "file", "x");
  auto blocked = write_manifest_cache(dir / "file/sub/cache.json", *document);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().rfind("Could not create manifest cache directory: ", 0), 0u)
      << blocked.error();
}

TEST(ManifestSearch, DirectoriesInOrder) {
  const auto directories = manifest_search_directories();
  ASSERT_EQ(directories.size(), 3u);
  // Beside the program first: a file planted in the working directory must not win.
  EXPECT_EQ(directories[0], fs::path(BRACKWEN_TEST_PROGRAM_DIRECTORY));
  EXPECT_EQ(directories[1], directories[0] / ".." / "share" / "brackwen-launcher");
  EXPECT_EQ(directories[2], fs::current_path());
}

TEST(ManifestSearch, CandidatesInOrderEnvironmentFirst) {
  TempDir dir;
  const std::string d = (dir / "a/b").string();
  const std::string e = (dir / "e").string();
  const struct {
    const char* name;
    std::vector<std::string> files;  // relative to the temporary directory
    std::optional<std::string> named;  // BRACKWEN_LAUNCHER_MANIFEST, relative
    std::optional<std::string> expected;
  } cases[] = {
      {"directly in D", {"a/b/manifest.local.json", "a/b/launcher/manifest.local.json"}, {},
       d + "/manifest.local.json"},
      {"launcher", {"a/b/launcher/manifest.local.json", "a/b/resources/launcher/manifest.local.json"},
       {}, d + "/launcher/manifest.local.json"},
      {"resources/launcher", {"a/b/resources/launcher/manifest.local.json", "a/manifest.local.json"},
       {}, d + "/resources/launcher/manifest.local.json"},
      {"parent, joined as written", {"a/manifest.local.json", "a/launcher/manifest.local.json"}, {},
       d + "/../manifest.local.json"},
      {"parent's launcher", {"a/launcher/manifest.local.json", "e/manifest.local.json"}, {},
       d + "/../launcher/manifest.local.json"},
      {"second directory only", {"e/launcher/manifest.local.json"}, {},
       e + "/launcher/manifest.local.json"},
      {"a directory does not count", {"a/b/manifest.local.json/", "e/manifest.local.json"}, {},
       e + "/manifest.local.json"},
      {"nothing anywhere", {"a/b/other.json"}, {}, std::nullopt},
      {"named file wins", {"named.json", "a/b/manifest.local.json"}, "named.json",
       (dir / "named.json").string()},
      {"named file missing", {"a/b/manifest.local.json"}, "missing.json",
       d + "/manifest.local.json"},
      {"named directory", {"named/", "a/b/manifest.local.json"}, "named",
       d + "/manifest.local.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "a");
    fs::remove_all(dir / "e");
    fs::remove_all(dir / "named");
    fs::remove(dir / "named.json");
    fs::create_directories(dir / "a/b");
    for (const auto& file : c.files) {
      if (file.back() == '/') {
        fs::create_directories(dir / file);
      } else {
        write_file(dir / file, "{}");
      }
    }
    ScopedEnv named("BRACKWEN_LAUNCHER_MANIFEST",
                    c.named ? std::optional<std::string>((dir / *c.named).string()) : std::nullopt);
    const auto found = find_local_manifest({dir / "a/b", dir / "e"});
    if (c.expected) {
      ASSERT_TRUE(found);
      // As paths: Windows joins with "\\" what the cases write with "/".
      EXPECT_EQ(*found, fs::path(*c.expected));
    } else {
      EXPECT_FALSE(found);
    }
  }
}

// A manifest server on loopback, a search directory with a local manifest, and an install root,
// all temporary; the resolver's variables start unset.
class ResolverTest : public ::testing::Test {
 protected:
  ResolverTest() {
    auto route = [this](const char* path, int status, std::function<std::string()> body) {
      server_.routes().Get(path, [this, path, status, body](const httplib::Request&,
                                                             httplib::Response& response) {
        {
          std::lock_guard lock(mutex_);
          ++requests_[path];
        }
        response.status = status;
        if (status != 204) response.set_content(body(), "application/json");
      });
    };
    route("/launcher/manifest.json", 200, [this] {
      std::lock_guard lock(mutex_);
      return remote_text_;
    });
    route("/fail", 500, [] { return std::string(R"({"releases":[]})"); });
    route("/empty", 204, [] { return std::string(); });
    route("/html", 200, [] { return std::string("<html></html>"); });
    route("/no-releases", 200, [] { return std::string(R"({"productName":"Cached anyway"})"); });
    route("/never", 200, [] { return std::string(R"({"releases":[]})"); });
    server_.start();
    remote_text_ = kRemoteDocument;
    const std::string never = server_.url("/never");
    remote_text_.replace(remote_text_.find("PLACEHOLDER"), 11, never);
    lookup_.search_directories = {dir_ / "search"};
  }

  // Writes the local manifest with the given remote-URL members (JSON text, may be empty).
  void write_local(const std::string& remote_members) {
    write_file(dir_ / "search/manifest.local.json",
               R"({"localOnly":true,"releases":[{"version":"1.0-local","package":{)"
               R"("url":"./releases/local.zip","sha256":"aa","executable":"Game"}}])" +
                   (remote_members.empty() ? "" : "," + remote_members) + "}");
  }

  int requests(const std::string& path) {
    std::lock_guard lock(mutex_);
    return requests_[path];
  }
  int total_requests() {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& [path, count] : requests_) total += count;
    return total;
  }

  fs::path cache_path() const { return dir_ / "root" / "launcher" / "manifest.remote.cached.json"; }
  fs::path local_path() const { return dir_ / "search/manifest.local.json"; }

  TempDir dir_;
  ScopedEnv root_{"BRACKWEN_INSTALL_ROOT", (dir_ / "root").string()};
  ScopedEnv named_{"BRACKWEN_LAUNCHER_MANIFEST", std::nullopt};
  ScopedEnv offline_{"BRACKWEN_LAUNCHER_OFFLINE", std::nullopt};
  ScopedEnv remote_{"BRACKWEN_LAUNCHER_REMOTE_MANIFEST", std::nullopt};
  testing::LoopbackServer server_;
  std::mutex mutex_;
  std::map<std::string, int> requests_;
  std::string remote_text_;
  ManifestLookup lookup_;
};

TEST_F(ResolverTest, FirstAnsweringUrlWinsIsCachedAndReplacesTheLocalDocument) {
  write_local(R"("remoteManifestUrl":")" + server_.url("/launcher/manifest.json") + "\"");
  ScopedEnv remote("BRACKWEN_LAUNCHER_REMOTE_MANIFEST",
                   "  " + server_.url("/fail") + " ; " + server_.url("/launcher/manifest.json") + ",");

  auto loaded = load_launcher_manifest(lookup_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(requests("/fail"), 1);
  EXPECT_EQ(requests("/launcher/manifest.json"), 1);
  // The remote document's own remote URL is not followed.
  EXPECT_EQ(requests("/never"), 0);

  EXPECT_EQ(loaded->source_path, cache_path());
  const std::string origin = server_.url("");
  EXPECT_EQ(loaded->document["releases"][0]["package"]["url"], origin + "/launcher/releases/x.zip");
  EXPECT_FALSE(loaded->document.contains("localOnly"));
  ASSERT_EQ(loaded->manifest.releases.size(), 1u);
  EXPECT_EQ(loaded->manifest.releases[0].package.url, origin + "/launcher/releases/x.zip");
  EXPECT_EQ(read_file(cache_path()), expected_cache_text(origin, server_.url("/never")));
}

TEST_F(ResolverTest, FailingUrlsFallBackToTheCacheThenTheLocalDocument) {
  write_local(R"("remoteManifestUrls":[")" + server_.url("/fail") + R"(",")" +
              server_.url("/empty") + R"(","ftp://127.0.0.1/x",")" + server_.url("/html") +
              R"("],"remoteManifestFallbackUrls":["HTTP://127.0.0.1:)" +
              std::to_string(server_.port()) + R"(/launcher/manifest.json"])");
  const struct {
    const char* name;
    std::optional<std::string> cache;  // nullopt: no cache file; "/" : a directory there
    std::string expected;  // "local", "cache" or the failure message prefix
  } cases[] = {
      {"no cache", std::nullopt, "local"},
      {"cache is a directory", "/", "local"},
      {"valid cache", R"({"releases":[{"version":"3.0","package":{"url":"u","sha256":"s",)"
                      R"("executable":"e"}}]})",
       "cache"},
      {"cache not JSON", "{oops", "Could not parse cached remote manifest: parse error at line 1"},
      {"cache not UTF-8", "{\"a\":\"\xFF\"}",
       "Could not read cached remote manifest: stream did not contain valid UTF-8"},
      {"cache breaks the record rules", R"({"releases":{}})",
       "Could not parse launcher manifest: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "root");
    if (c.cache == "/") {
      fs::create_directories(cache_path());
    } else if (c.cache) {
      write_file(cache_path(), *c.cache);
    }
    auto loaded = load_launcher_manifest(lookup_);
    if (c.expected == "local" || c.expected == "cache") {
      ASSERT_TRUE(loaded) << loaded.error();
      const bool local = c.expected == "local";
      EXPECT_EQ(loaded->source_path, local ? local_path() : cache_path());
      EXPECT_EQ(loaded->manifest.releases.at(0).version, local ? "1.0-local" : "3.0");
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().rfind(c.expected, 0), 0u) << loaded.error();
    }
  }
  // Neither the ftp nor the upper-case URL was ever requested.
  EXPECT_EQ(requests("/launcher/manifest.json"), 0);
  EXPECT_EQ(total_requests(), 3 * 6);
}

TEST_F(ResolverTest, AFetchedDocumentThatBreaksTheRecordFailsButIsCached) {
  write_local(R"("remoteManifestUrls":[")" + server_.url("/no-releases") + R"(",")" +
              server_.url("/launcher/manifest.json") + R"("])");
  auto loaded = load_launcher_manifest(lookup_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Could not parse launcher manifest: missing field `releases`");
  EXPECT_EQ(read_file(cache_path()), "{\n  \"productName\": \"Cached anyway\"\n}\n");
  EXPECT_EQ(requests("/launcher/manifest.json"), 0);
}

TEST_F(ResolverTest, OfflineSkipsServersAndCache) {
  write_local(R"("remoteManifestUrl":")" + server_.url("/launcher/manifest.json") + "\"");
  const struct {
    const char* value;
    bool offline;
  } cases[] = {{"1", true}, {"TRUE", true}, {"True", true},
               {"yes", false}, {"0", false}, {" 1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    fs::remove_all(dir_ / "root");
    const int before = total_requests();
    ScopedEnv offline("BRACKWEN_LAUNCHER_OFFLINE", c.value);
    auto loaded = load_launcher_manifest(lookup_);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->source_path, c.offline ? local_path() : cache_path());
    EXPECT_EQ(total_requests() - before, c.offline ? 0 : 1);
    EXPECT_EQ(fs::exists(cache_path()), !c.offline);
  }
  // Offline, even a broken cache is never read.
  write_file(cache_path(), "{oops");
  ScopedEnv offline("BRACKWEN_LAUNCHER_OFFLINE", "1");
  auto loaded = load_launcher_manifest(lookup_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->source_path, local_path());
}

TEST_F(ResolverTest, LocalFailuresEndBeforeAnyServerIsAsked) {
  ScopedEnv remote("BRACKWEN_LAUNCHER_REMOTE_MANIFEST", server_.url("/launcher/manifest.json"));
  write_file(cache_path(), remote_text_);

  auto missing = load_launcher_manifest(lookup_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Could not find launcher manifest.");

  write_file(local_path(), "{\"releases\": [}");
  auto broken = load_launcher_manifest(lookup_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind("Could not parse launcher manifest: parse error at line 1", 0), 0u)
      << broken.error();

  write_file(local_path(), "{\"releases\": [], \"x\": \"\xC3\"}");
  auto undecodable = load_launcher_manifest(lookup_);
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error(),
            "Could not read launcher manifest: stream did not contain valid UTF-8");
  EXPECT_EQ(total_requests(), 0);
}

TEST_F(ResolverTest, TheInstallRootIsNeededOnlyWhenAUrlIsConfigured) {
  ScopedEnv root("BRACKWEN_INSTALL_ROOT", std::nullopt);
#ifdef _WIN32
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  ScopedEnv profile("USERPROFILE", std::nullopt);
  const std::string unresolved = "Could not resolve LOCALAPPDATA or USERPROFILE.";
#else
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  const std::string unresolved = "Could not resolve XDG_DATA_HOME or HOME.";
#endif
  write_local("");
  auto loaded = load_launcher_manifest(lookup_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->source_path, local_path());

  for (const char* path : {"/fail", "/launcher/manifest.json"}) {
    SCOPED_TRACE(path);
    write_local(R"("remoteManifestUrl":")" + server_.url(path) + "\"");
    auto rootless = load_launcher_manifest(lookup_);
    ASSERT_FALSE(rootless);
    EXPECT_EQ(rootless.error(), unresolved);
  }
}

// A full or read-only disk must not keep the player from the fetched document.
TEST_F(ResolverTest, AnUnwritableCacheStillServesTheFetchedDocument) {
  write_local(R"("remoteManifestUrl":")" + server_.url("/launcher/manifest.json") + "\"");
  write_file(dir_ / "root", "not a directory");
  ::testing::internal::CaptureStderr();
  auto loaded = load_launcher_manifest(lookup_);
  const std::string noted = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->document.at("zeta"), 1);
  EXPECT_EQ(noted.rfind("Could not create manifest cache directory: ", 0), 0u) << noted;
}

// Nesting is bounded before anything walks the document: a deep remote document is a failed
// fetch (the local one wins and nothing is cached), a deep local one a parse failure.
TEST_F(ResolverTest, DocumentsNestedTooDeepAreRefused) {
  const auto nested = [](size_t depth) {
    return R"({"releases":[],"deep":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
           "}";
  };
  {
    std::lock_guard lock(mutex_);
    remote_text_ = nested(100000);
  }
  write_local(R"("remoteManifestUrl":")" + server_.url("/launcher/manifest.json") + "\"");
  auto fallback = load_launcher_manifest(lookup_);
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(fallback->source_path, local_path());
  EXPECT_FALSE(fs::exists(cache_path()));

  struct Case {
    size_t depth;
    bool accepted;
  };
  for (const auto& c : {Case{64, true}, Case{65, false}, Case{100000, false}}) {
    SCOPED_TRACE(c.depth);
    write_file(local_path(), nested(c.depth));
    auto loaded = load_launcher_manifest(lookup_);
    EXPECT_EQ(bool(loaded), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(loaded.error(),
                "Could not parse launcher manifest: nesting deeper than 64 levels");
    }
  }
}

TEST_F(ResolverTest, ReplyCarriesTheDocumentWithSortedMembers) {
  write_file(dir_ / "named.json",
             R"({"zulu":{"b":1,"a":[3,{"y":1,"x":2}]},"releases":[],"alpha":"\u00e9"})");
  ScopedEnv named("BRACKWEN_LAUNCHER_MANIFEST", (dir_ / "named.json").string());
  auto reply = launcher_manifest_reply();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(),
            R"({"alpha":"é","releases":[],"zulu":{"a":[3,{"x":2,"y":1}],"b":1}})");
}

}  // namespace
}  // namespace brackwen::manifest
