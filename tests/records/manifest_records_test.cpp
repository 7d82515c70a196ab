/*
 * Feeds manifest texts through JSON parsing and then through the typed manifest reader, and checks
 * both halves of the result. The typed half holds the known members, with optionals for what may
 * be left out; the document half keeps the JSON itself, including members the reader does not
 * know. A text that breaks a rule yields one exact error message and no partial manifest.
 */
#include "records/manifest_records.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/json_text.h"

namespace brackwen::manifest {
namespace {

// Text that is not JSON ends at the first step with the JSON parser's own message. Otherwise the
// document is moved into the reader, and the path given here comes back as source_path.
Result<LoadedManifest> load(std::string_view text) {
  auto document = parse_json_text(text);
  if (!document) return fail(document.error());
  return parse_launcher_manifest(std::move(*document), "/m/manifest.local.json");
}

// Holds the required members and nothing else, so whatever else the reader reports as present
// would be invented.
constexpr const char* kMinimal =
    R"({"releases":[{"version":"1","package":{"url":"u","sha256":"s","executable":"e"}}]})";

TEST(ManifestRecords, OptionalMembersStayAbsent) {
  auto loaded = load(kMinimal);
  ASSERT_TRUE(loaded) << loaded.error();
  const auto& manifest = loaded->manifest;
  EXPECT_FALSE(manifest.channel_label);
  EXPECT_FALSE(manifest.server);
  EXPECT_FALSE(manifest.launcher_update);
  ASSERT_EQ(manifest.releases.size(), 1u);
  EXPECT_FALSE(manifest.releases[0].package.size);
  EXPECT_FALSE(manifest.releases[0].package.file_name);
  EXPECT_FALSE(manifest.releases[0].package.files);
  EXPECT_EQ(loaded->source_path, "/m/manifest.local.json");
}

// Null is accepted where a member is optional, also deep inside a file entry. A required member
// that is null is an error, as the rule violations below show.
TEST(ManifestRecords, NullCountsAsAbsentAndUnknownMembersReachTheDocument) {
  auto loaded = load(R"({"server":null,"launcherUpdate":null,"channelLabel":null,"odd":{"x":[1]},
    "releases":[{"version":"1","notes":[{"kind":"fix"}],"package":{"url":"u","sha256":"s",
    "executable":"e","size":null,"source":"builds","files":[{"path":"a","sha256":"h","size":null}]}}]})");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(loaded->manifest.server);
  EXPECT_FALSE(loaded->manifest.releases[0].package.files->at(0).size);
  // These two members have no place in the typed records and can be reached through the document
  // alone.
  EXPECT_EQ(loaded->document["odd"]["x"][0], 1);
  EXPECT_EQ(loaded->document["releases"][0]["package"]["source"], "builds");
}

TEST(ManifestRecords, ServerWithOnlyHostAndTheLaterDuplicateWins) {
  // The later object replaces the earlier one as a whole. If the two were merged, the port 1 of
  // the first would survive beside host "b".
  auto loaded = load(R"({"server":{"host":"a","port":1},"server":{"host":"b"},"releases":[]})");
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(loaded->manifest.server);
  EXPECT_EQ(loaded->manifest.server->host, "b");
  EXPECT_FALSE(loaded->manifest.server->port);
  EXPECT_FALSE(loaded->manifest.server->password);
  EXPECT_EQ(loaded->document["server"]["host"], "b");
  EXPECT_TRUE(loaded->manifest.releases.empty());
}

TEST(ManifestRecords, RuleViolationsFailTheWholeDocument) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const std::string prefix = "Could not parse launcher manifest: ";
  // Null for a required member is a type error, while leaving it out is a missing field, so the
  // two have different messages. Ports must fit 16 bits, so 70000 is over the largest value,
  // 65535. Reading stops at the first fault: the "required null" case also has an empty package,
  // yet the version is what gets reported.
  const Case cases[] = {
      {"no releases", R"({})", prefix + "missing field `releases`"},
      {"null releases", R"({"releases":null})", prefix + "invalid type: null, expected a sequence"},
      {"top level array", R"([])", prefix + "invalid type: sequence, expected struct LauncherManifest"},
      {"server without host", R"({"server":{"port":1},"releases":[]})", prefix + "missing field `host`"},
      {"port too large", R"({"server":{"host":"h","port":70000},"releases":[]})",
       prefix + "invalid value: integer `70000`, expected u16"},
      {"negative port", R"({"server":{"host":"h","port":-1},"releases":[]})",
       prefix + "invalid value: integer `-1`, expected u16"},
      {"fractional size",
       R"({"releases":[{"version":"1","package":{"url":"u","sha256":"s","executable":"e","size":1.5}}]})",
       prefix + "invalid type: floating point `1.5`, expected u64"},
      {"number as text", R"({"channelLabel":5,"releases":[]})",
       prefix + "invalid type: integer `5`, expected a string"},
      {"required null", R"({"releases":[{"version":null,"package":{}}]})",
       prefix + "invalid type: null, expected a string"},
      {"first bad element ends the read",
       R"({"releases":[{"version":"1","package":{"url":"u","sha256":"s","executable":"e"}},{"version":2}]})",
       prefix + "invalid type: integer `2`, expected a string"},
      {"file without digest",
       R"({"releases":[{"version":"1","package":{"url":"u","sha256":"s","executable":"e","files":[{"path":"a"}]}}]})",
       prefix + "missing field `sha256`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = load(c.text);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), c.message);
  }
}

TEST(ManifestRecords, TheShippedDefaultManifestLoads) {
  std::ifstream file(std::string(std::getenv("BRACKWEN_TEST_DATA")) + "/ui/manifest.local.json");
  // A file that could not be opened gives an empty text, which is not valid JSON, so the problem
  // surfaces at the assertion below.
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto loaded = load(text);
  ASSERT_TRUE(loaded) << loaded.error();
  const auto& release = loaded->manifest.releases.at(0);
  EXPECT_EQ(release.version, "0.4.77-alpha");
  // The size is an optional compared directly with a number; an absent one is simply unequal, so
  // the check fails without a dereference.
  EXPECT_EQ(release.package.size, 165509757u);
  EXPECT_EQ(loaded->manifest.launcher_update->version, "0.3.1");
  EXPECT_EQ(loaded->manifest.server->port, 24560);
}

}  // namespace
}  // namespace brackwen::manifest
