// Signed mode of the resolver: a local manifest that lists keys accepts only remote and cached
// documents that one of them signed, that are not rolled back and not expired.
#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <map>

#include <gtest/gtest.h>

#include "net/loopback_server.h"
#include "manifest/manifest_resolution.h"
#include "manifest/manifest_signing.h"
#include "manifest/signing_key.h"
#include "support/temp_dir.h"

namespace brackwen::manifest {
namespace {

using testing::new_signing_key;
using testing::ScopedEnv;
using testing::TempDir;
using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;
using nlohmann::json;

// An expiry that has not passed, as every signed document needs one.
const std::string kLater = "9999-12-31T23:59:59Z";

// A remote document of release `version`, with the given freshness members.
json remote_document(const std::string& version, std::optional<std::uint64_t> sequence = {},
                     std::optional<std::string> expires = kLater) {
  // In nlohmann's brace syntax a list whose elements are all pairs starting with a string becomes
  // an object, and another list becomes an array. The extra pair of braces after "releases"
  // therefore makes an array holding one release object. The package URL stays relative, so the
  // resolver has to combine it with the address of the manifest.
  json document = {{"releases",
                    {{{"version", version},
                      {"package", {{"url", "./releases/" + version + ".zip"}, {"sha256", "bb"},
                                   {"executable", "G"}}}}}}};
  // An empty optional leaves the member out altogether instead of writing null. The cases for a
  // missing sequence or expiry depend on that.
  if (sequence) document["sequence"] = *sequence;
  if (expires) document["expires"] = *expires;
  return document;
}

// A loopback server whose files the test sets, a local manifest that trusts the studio's key,
// and an install root, all temporary.
class SignedResolverTest : public ::testing::Test {
 protected:
  SignedResolverTest() {
    server_.start();
    // The only search directory is inside the temporary tree, where write_local() puts
    // manifest.local.json.
    lookup_.search_directories = {dir_ / "search"};
  }

  // Serves the document's text at `path` and the key's signature of it at `path` + ".sig".
  void publish(const std::string& path, const json& document, const ManifestSigningKey& key) {
    // The braced pointer selects the vector overload below, so this call does not recurse.
    publish(path, document, {&key});
  }

  // The same with one signature line of each key.
  void publish(const std::string& path, const json& document,
               const std::vector<const ManifestSigningKey*>& keys) {
    // The text is produced once and the same string is both served and signed, because a signature
    // covers bytes and not parsed JSON. Dumping the document a second time with another indent
    // would give a different text that the signature no longer fits.
    const std::string text = document.dump(1);
    files_.set(path, text);
    std::string signatures;
    // Keys are not deduplicated here. Passing the same key twice writes two valid lines, which the
    // threshold test needs.
    for (const auto* key : keys) signatures += *key->sign(text) + "\n";
    files_.set(path + ".sig", signatures);
  }

  // The local manifest, trusting the studio's key (or `extra` members' keys) and naming these
  // paths of the server.
  void write_local(const std::vector<std::string>& paths, const json& extra = json::object()) {
    json urls = json::array();
    for (const auto& path : paths) urls.push_back(server_.url(path));
    json local = {{"manifestKeys", {studio_.public_key_base64()}},
                  {"remoteManifestUrls", urls},
                  {"releases", {{{"version", "local"},
                                 {"package", {{"url", "./l.zip"}, {"sha256", "aa"},
                                              {"executable", "G"}}}}}}};
    // The update replaces whole top-level members. An `extra` with "manifestKeys" therefore drops
    // the studio's key unless it lists that key again, while a member such as "manifestThreshold"
    // is simply added.
    local.update(extra);
    write_file(dir_ / "search/manifest.local.json", local.dump());
  }

  // Resolves, and gives the winning release's version (or the failure) and standard error.
  std::pair<std::string, std::string> resolve() {
    ::testing::internal::CaptureStderr();
    auto loaded = load_launcher_manifest(lookup_);
    // The capture has to end before either return, since googletest allows only one stderr capture
    // at a time and the next resolve() would abort.
    std::string notes = ::testing::internal::GetCapturedStderr();
    if (!loaded) return {"failed: " + loaded.error(), notes};
    // A remote winner is reported with the cache file as its source, even when it was downloaded
    // just now. The check below holds this for each successful call, so the version "local" is
    // reserved for the release in write_local() and no remote document in these tests may use it.
    const bool from_cache = loaded->source_path == launcher_dir() / "manifest.remote.cached.json";
    EXPECT_EQ(from_cache, loaded->manifest.releases.at(0).version != "local");
    return {loaded->manifest.releases.at(0).version, notes};
  }

  // Every file in the launcher directory with its content.
  std::map<std::string, std::string> launcher_files() const {
    std::map<std::string, std::string> files;
    // Iterating a missing directory would throw. The empty map returned here looks the same as an
    // empty directory, so tests that require no directory at all also check fs::exists.
    if (!fs::exists(launcher_dir())) return files;
    for (const auto& entry : fs::directory_iterator(launcher_dir())) {
      files[entry.path().filename().string()] = read_file(entry.path());
    }
    return files;
  }

  fs::path launcher_dir() const { return dir_ / "root" / "launcher"; }
  // Gives the complete line with its newline. Tests compare it with all of the captured stderr, so
  // one additional note also makes them fail.
  std::string refusal(const std::string& reason, const std::string& path) const {
    return "Remote launcher manifest refused (" + reason + "): " + server_.url(path) + "\n";
  }

  // Members are initialised in this order: dir_ must come before root_, which takes its path, and
  // server_ before files_, which is built on it.
  TempDir dir_;
  // This path has to agree with launcher_dir(), which adds "launcher" to the same root.
  ScopedEnv root_{"BRACKWEN_INSTALL_ROOT", (dir_ / "root").string()};
  ScopedEnv named_{"BRACKWEN_LAUNCHER_MANIFEST", std::nullopt};
  ScopedEnv offline_{"BRACKWEN_LAUNCHER_OFFLINE", std::nullopt};
  ScopedEnv remote_{"BRACKWEN_LAUNCHER_REMOTE_MANIFEST", std::nullopt};
  testing::LoopbackServer server_;
  testing::ServedFiles files_{server_};
  ManifestLookup lookup_;
  ManifestSigningKey studio_ = new_signing_key();
  // Used as the key of a later shipped manifest in the rotation test. Tests that need an untrusted
  // signer create a local one.
  ManifestSigningKey stranger_ = new_signing_key();
};

TEST_F(SignedResolverTest, ASignedDocumentIsUsedAndKeptAsReceived) {
  write_local({"/a/manifest.json"});
  publish("/a/manifest.json", remote_document("2.0", 3), studio_);
  const auto [version, notes] = resolve();
  EXPECT_EQ(version, "2.0");
  EXPECT_EQ(notes, "");

  const auto files = launcher_files();
  // The body is kept byte for byte, since its signature has to verify again on later runs. Unlike
  // the cached file below, it still holds the relative "./releases/2.0.zip", so the URL it came
  // from is kept as well.
  EXPECT_EQ(files.at("manifest.remote.signed.json"), files_.get("/a/manifest.json"));
  EXPECT_EQ(files.at("manifest.remote.signed.json.sig"), files_.get("/a/manifest.json.sig"));
  EXPECT_EQ(files.at("manifest.remote.signed.url"), server_.url("/a/manifest.json"));
  EXPECT_EQ(files.at("manifest.sequence"), "3\n");
  // The cached file is the processed form: "./releases/2.0.zip" seen from /a/manifest.json has
  // become /a/releases/2.0.zip on the same server.
  const auto cached = json::parse(files.at("manifest.remote.cached.json"));
  EXPECT_EQ(cached["releases"][0]["package"]["url"], server_.url("/a/releases/2.0.zip"));

  // The kept copy serves when the server is gone, package URLs made absolute as before.
  files_.remove("/a/manifest.json");
  // Calls the loader directly because resolve() returns only the version and the notes, not the
  // package URL or the document.
  auto loaded = load_launcher_manifest(lookup_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->manifest.releases.at(0).package.url, server_.url("/a/releases/2.0.zip"));
  EXPECT_EQ(loaded->document, cached);
}

// Runs each bad body and signature pair against each of three fallbacks, and expects the same
// refusal whichever source takes over.
TEST_F(SignedResolverTest, AnUnsignedOrForgedDocumentLosesToTheNextUrlTheCacheOrTheLocalOne) {
  const auto stranger = new_signing_key();
  // Sequence 9 is above the kept document's 1 and the expiry lies ahead, so the signature is the
  // only ground for refusal. The altered case turns one "f" into "F", which leaves the text valid
  // JSON.
  const std::string good = remote_document("forged", 9).dump(1);
  const std::string signature = *studio_.sign(good) + "\n";
  const struct {
    const char* name;
    std::string body;
    std::optional<std::string> signatures;  // nullopt: no signature file (404)
  } cases[] = {
      {"one byte changed", std::string(good).replace(good.find("forged"), 1, "F"), signature},
      {"signed by an untrusted key", good, *stranger.sign(good) + "\n"},
      {"no signature file", good, std::nullopt},
      {"empty signature file", good, ""},
      // A valid line first, then more than the launcher reads.
      {"signature file of 1 MB", good, signature + std::string(1 << 20, '\n')},
  };
  enum class Fallback { NextUrl, Cache, Local };
  for (const auto& c : cases) {
    for (const Fallback fallback : {Fallback::NextUrl, Fallback::Cache, Fallback::Local}) {
      SCOPED_TRACE(std::string(c.name) + ", fallback " + std::to_string(static_cast<int>(fallback)));
      // Without this, the copy kept by the Cache round would still be there in the Local round,
      // and "kept" would win instead of "local".
      fs::remove_all(dir_ / "root");
      if (fallback == Fallback::Cache) {
        // Seeds the cache through a normal signed download. The local manifest is then rewritten
        // without this path, so "kept" can win afterwards only from disk.
        write_local({"/kept/manifest.json"});
        publish("/kept/manifest.json", remote_document("kept", 1), studio_);
        ASSERT_EQ(resolve().first, "kept");
      }
      const auto kept_before = launcher_files();
      if (fallback == Fallback::NextUrl) {
        publish("/b/manifest.json", remote_document("next", 1), studio_);
        // The bad document is listed first, so the resolver has to refuse it and go on to the
        // second URL.
        write_local({"/a/manifest.json", "/b/manifest.json"});
      } else {
        write_local({"/a/manifest.json"});
      }
      files_.set("/a/manifest.json", c.body);
      if (c.signatures) {
        files_.set("/a/manifest.json.sig", *c.signatures);
      } else {
        // An earlier case has left its signature at this path. If it stayed, the request would not
        // end in a 404.
        files_.remove("/a/manifest.json.sig");
      }

      const auto [version, notes] = resolve();
      // A missing, empty or oversized signature file gives the same reason as a wrong signature,
      // and the fallback adds no note of its own.
      EXPECT_EQ(notes, refusal("bad signature", "/a/manifest.json"));
      switch (fallback) {
        case Fallback::NextUrl:
          EXPECT_EQ(version, "next");
          EXPECT_EQ(launcher_files().at("manifest.remote.signed.json"), files_.get("/b/manifest.json"));
          break;
        case Fallback::Cache:
          EXPECT_EQ(version, "kept");
          // Compares names and contents of the whole directory: a refused download neither
          // replaces the kept copy nor moves the sequence.
          EXPECT_EQ(launcher_files(), kept_before);
          break;
        case Fallback::Local:
          EXPECT_EQ(version, "local");
          EXPECT_FALSE(fs::exists(launcher_dir()));
          break;
      }
    }
  }
}

// The steps share one install root and build on each other, so their order matters. A refused step
// leaves the previous winner in place, served from the kept copy.
TEST_F(SignedResolverTest, AnOlderOrExpiredDocumentIsRefused) {
  write_local({"/a/manifest.json"});
  // Sequence 5 may come again with new content, because only a lower number counts as rolled back:
  // 4 after 5 is refused. A document without a sequence is refused too once one has been accepted.
  // The expiry with +01:00 lies in the future and is still refused, since the offset form is not
  // accepted.
  const struct {
    const char* name;
    json document;
    std::string expected;  // the version that wins
    std::string notes;
  } steps[] = {
      {"sequence 5", remote_document("5.0", 5), "5.0", ""},
      {"sequence 4 after 5", remote_document("4.0", 4), "5.0", refusal("rolled back", "/a/manifest.json")},
      {"sequence 5 again", remote_document("5.1", 5), "5.1", ""},
      {"no sequence after one", remote_document("none"), "5.1", refusal("rolled back", "/a/manifest.json")},
      {"expired", remote_document("6.0", 6, "2020-01-01T00:00:00Z"), "5.1",
       refusal("expired", "/a/manifest.json")},
      {"expiry not in UTC", remote_document("6.0", 6, "2099-01-01T00:00:00+01:00"), "5.1",
       refusal("invalid expiry", "/a/manifest.json")},
      {"not yet expired", remote_document("6.1", 6, "2099-01-01T00:00:00Z"), "6.1", ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    publish("/a/manifest.json", step.document, studio_);
    const auto [version, notes] = resolve();
    EXPECT_EQ(version, step.expected);
    EXPECT_EQ(notes, step.notes);
  }
  EXPECT_EQ(read_file(launcher_dir() / "manifest.sequence"), "6\n");
}

TEST_F(SignedResolverTest, TheKeptCopyCountsOnlyWhenItVerifiesAgainAndIsCurrent) {
  write_local({"/a/manifest.json"});
  publish("/a/manifest.json", remote_document("kept", 5), studio_);
  ASSERT_EQ(resolve().first, "kept");
  // Snapshot of an intact directory, written back before each case so that the alterations do not
  // add up.
  const auto kept = launcher_files();
  // With the body gone the server has nothing to offer, and that prints no note. Each result below
  // therefore comes from the disk.
  files_.remove("/a/manifest.json");

  // The cache file that unsigned mode reads is no authority in signed mode.
  write_file(launcher_dir() / "manifest.remote.cached.json", remote_document("edited", 9).dump());
  // The edited file claims sequence 9, above the kept 5, and is still passed over without a note.
  EXPECT_EQ(resolve(), std::make_pair(std::string("kept"), std::string()));

  const std::string body_path = (launcher_dir() / "manifest.remote.signed.json").string();
  // Both bodies get a genuine studio signature later, so only freshness can rule them out.
  // Sequence 4 is below the remembered 5, while 7 is above it and leaves the past expiry as the
  // single reason.
  const auto old_body = remote_document("old", 4).dump();
  const auto stale_body = remote_document("stale", 7, "2020-01-01T00:00:00Z").dump();
  const struct {
    const char* name;
    std::function<void()> alter;
    std::string reason;
  } cases[] = {
      {"a byte of the body changed",
       [&] {
         std::string body = kept.at("manifest.remote.signed.json");
         // nlohmann writes object keys in sorted order, so "package" comes before "version" and
         // the first "kept" is the one in the package URL.
         body[body.find("kept")] = 'K';
         write_file(body_path, body);
       },
       "bad signature"},
      {"signatures removed", [&] { fs::remove(launcher_dir() / "manifest.remote.signed.json.sig"); },
       "bad signature"},
      {"an older signed copy put back",
       [&] {
         write_file(body_path, old_body);
         // This signature has no newline after it, unlike those from publish(). The expected
         // reason is "rolled back" and not "bad signature", so a last line without a newline has
         // to be accepted.
         write_file(launcher_dir() / "manifest.remote.signed.json.sig", *studio_.sign(old_body));
       },
       "rolled back"},
      {"an expired signed copy",
       [&] {
         write_file(body_path, stale_body);
         write_file(launcher_dir() / "manifest.remote.signed.json.sig", *studio_.sign(stale_body));
       },
       "expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also brings back a signature file that the previous case removed, and the remembered
    // sequence.
    for (const auto& [name, content] : kept) write_file(launcher_dir() / name, content);
    c.alter();
    EXPECT_EQ(resolve(), std::make_pair(std::string("local"),
                                        "Cached remote manifest refused (" + c.reason + "): " + body_path + "\n"));
  }
}

TEST_F(SignedResolverTest, AMistypedKeyFailsInsteadOfTurningChecksOff) {
  // "AAAA" is well-formed base64 but decodes to 3 bytes, not 32. The file is written by hand to
  // use the single "remoteManifestUrl" member. Its empty release list does no harm, because
  // resolve() returns on the error before it looks at a release.
  write_file(dir_ / "search/manifest.local.json",
             json{{"manifestKeys", {"AAAA"}}, {"remoteManifestUrl", server_.url("/a/manifest.json")},
                  {"releases", json::array()}}
                 .dump());
  publish("/a/manifest.json", remote_document("unsigned"), new_signing_key());
  // The whole resolution fails here. Falling back to the local manifest, or going on as if no keys
  // were listed, would hide the typing error.
  EXPECT_EQ(resolve().first,
            "failed: Could not read manifest keys: element 0 is not the base64 text of a 32-byte "
            "Ed25519 public key");
}

TEST_F(SignedResolverTest, EachAttackIsRefusedWithItsReasonAndLeavesNothingBehind) {
  const auto second = new_signing_key();
  const auto stranger = new_signing_key();
  // Replaces the default key list through write_local() and asks for signatures of two different
  // keys.
  const json two_of_two = {{"manifestKeys", {studio_.public_key_base64(), second.public_key_base64()}},
                           {"manifestThreshold", 2}};
  // Has no sequence but a valid expiry, so the product name is its only fault.
  json other_product = remote_document("other");
  other_product["productName"] = "Elsewhere";
  // One good signature out of two needed gives "too few signatures", and none at all gives "bad
  // signature". Two lines by the studio's key still count as one key. A remote document that names
  // a product is refused both when the shipped name differs and when the shipped manifest names
  // none.
  const struct {
    const char* name;
    json local_extra;
    json document;
    std::vector<const ManifestSigningKey*> signers;
    std::string reason;
  } cases[] = {
      {"threshold not met", two_of_two, remote_document("2.0", 1), {&studio_}, "too few signatures"},
      {"threshold met by one key twice", two_of_two, remote_document("2.0", 1), {&studio_, &studio_},
       "too few signatures"},
      {"no trusted key", json::object(), remote_document("2.0", 1), {&stranger}, "bad signature"},
      {"missing expiry", json::object(), remote_document("2.0", 1, std::nullopt), {&studio_},
       "no expiry"},
      {"expired", json::object(), remote_document("2.0", 1, "2001-01-01T00:00:00Z"), {&studio_},
       "expired"},
      {"wrong product", {{"productName", "Brackwen"}}, other_product, {&studio_}, "wrong product"},
      {"a product where the shipped manifest names none", json::object(), other_product, {&studio_},
       "wrong product"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no kept copy and no remembered sequence, so the check at the end of
    // the loop can demand that no directory was created.
    fs::remove_all(dir_ / "root");
    write_local({"/a/manifest.json"}, c.local_extra);
    publish("/a/manifest.json", c.document, c.signers);
    EXPECT_EQ(resolve(), std::make_pair(std::string("local"), refusal(c.reason, "/a/manifest.json")));
    EXPECT_FALSE(fs::exists(launcher_dir()));
  }
  // The same documents pass once the shipped manifest's own terms are met.
  write_local({"/a/manifest.json"}, two_of_two);
  // The signers are given in the opposite order to "manifestKeys", so the order of signature lines
  // must not matter.
  publish("/a/manifest.json", remote_document("2.0", 1), {&second, &studio_});
  EXPECT_EQ(resolve(), std::make_pair(std::string("2.0"), std::string()));
}

TEST_F(SignedResolverTest, ARotationNeedsBothKeySetsAndThenReplacesTheShippedOne) {
  const auto successor = new_signing_key();
  json rotation = remote_document("rotated", 1);
  // The shipped manifest has no keys version. Version 1 is accepted after it and version 2 is
  // refused as a skip, so the missing member counts as 0.
  rotation["manifestKeys"] = {successor.public_key_base64()};
  rotation["manifestKeysVersion"] = 1;
  write_local({"/a/manifest.json"});

  // A leaked studio key pins the sequence at the top first.
  publish("/a/manifest.json", remote_document("leaked", 18446744073709551615u), studio_);
  // The sequence is now the largest 64-bit unsigned value, so no later document can exceed it.
  // Only a rotation that starts the count anew can get past this.
  ASSERT_EQ(resolve().first, "leaked");

  // Signed by both keys in the table below, which leaves the skipped version as its only fault.
  json skipping = rotation;
  skipping["manifestKeysVersion"] = 2;
  // An empty list would leave nobody able to sign the next document.
  json keyless = rotation;
  keyless["manifestKeys"] = json::array();
  // Neither key set is enough alone: the old one has to approve the change, and the new one has to
  // show that it can sign.
  const struct {
    const char* name;
    json document;
    std::vector<const ManifestSigningKey*> signers;
    std::string reason;
  } refused[] = {
      {"only the old key", rotation, {&studio_}, "bad signature"},
      {"only the new key", rotation, {&successor}, "bad signature"},
      {"a version skipped", skipping, {&studio_, &successor}, "unknown keys version"},
      {"no keys at all", keyless, {&studio_}, "invalid keys"},
  };
  const auto before = launcher_files();
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    publish("/a/manifest.json", c.document, c.signers);
    EXPECT_EQ(resolve(), std::make_pair(std::string("leaked"), refusal(c.reason, "/a/manifest.json")));
    // A refused rotation must not leave new keys or a lower sequence behind, since either would
    // alter the next run.
    EXPECT_EQ(launcher_files(), before);
  }

  // Signed by both, the rotation is taken, below the pinned sequence, and remembered.
  publish("/a/manifest.json", rotation, {&studio_, &successor});
  EXPECT_EQ(resolve(), std::make_pair(std::string("rotated"), std::string()));
  // The number falls from the 64-bit maximum to the rotation's own 1. An accepted rotation
  // replaces the remembered sequence instead of keeping the larger one.
  EXPECT_EQ(read_file(launcher_dir() / "manifest.sequence"), "1\n");
  const auto remembered = json::parse(read_file(launcher_dir() / "manifest.keys.json"));
  EXPECT_EQ(remembered["manifestKeys"], json::array({successor.public_key_base64()}));
  EXPECT_EQ(remembered["manifestKeysVersion"], 1);

  // The local manifest still lists the studio's key throughout, so these results depend on the
  // remembered keys taking precedence over it. The replayed document fails on its signature, which
  // keeps its huge sequence from returning. Sequence 0 is below the rotation's 1, and the last
  // document passes with the successor's signature alone and no keys of its own.
  const struct {
    const char* name;
    json document;
    const ManifestSigningKey* signer;
    std::string expected;
    std::string notes;
  } after[] = {
      {"the leaked key alone", remote_document("forged", 5), &studio_, "rotated",
       refusal("bad signature", "/a/manifest.json")},
      {"the leaked key's pinned document replayed", remote_document("leaked", 18446744073709551615u),
       &studio_, "rotated", refusal("bad signature", "/a/manifest.json")},
      {"older than the rotation", remote_document("older", 0), &successor, "rotated",
       refusal("rolled back", "/a/manifest.json")},
      {"the new key alone", remote_document("next", 2), &successor, "next", ""},
  };
  for (const auto& c : after) {
    SCOPED_TRACE(c.name);
    publish("/a/manifest.json", c.document, *c.signer);
    EXPECT_EQ(resolve(), std::make_pair(c.expected, c.notes));
  }

  // A launcher shipped later with a higher keys version trusts its own keys again.
  write_local({"/a/manifest.json"}, {{"manifestKeys", {stranger_.public_key_base64()}},
                                     {"manifestKeysVersion", 2}});
  publish("/a/manifest.json", remote_document("shipped keys", 3), stranger_);
  // Shipped keys version 2 is above the remembered 1, so the remembered keys give way. Sequence 3
  // also follows the 2 accepted last, so the document passes whether or not the count starts
  // again.
  EXPECT_EQ(resolve().first, "shipped keys");
}

// Separates two kinds of loss: a deleted number is restored and applied in the same run, while an
// unreadable one sets signed documents aside for one run.
TEST_F(SignedResolverTest, ALostOrCorruptSequenceIsRecreatedFromTheKeptCopy) {
  write_local({"/a/manifest.json"});
  publish("/a/manifest.json", remote_document("kept", 7), studio_);
  ASSERT_EQ(resolve().first, "kept");
  const fs::path sequence = launcher_dir() / "manifest.sequence";

  // Deleted: the kept copy still says how far this install had come.
  fs::remove(sequence);
  publish("/a/manifest.json", remote_document("older", 6), studio_);
  EXPECT_EQ(resolve(), std::make_pair(std::string("kept"), refusal("rolled back", "/a/manifest.json")));
  // The 7 comes from the kept document, since the one on offer carried 6 and was refused.
  EXPECT_EQ(read_file(sequence), "7\n");

  // Corrupt: signed documents are left aside for this command only, and the file is rewritten.
  write_file(sequence, "garbage");
  publish("/a/manifest.json", remote_document("newer", 8), studio_);
  EXPECT_EQ(resolve(), std::make_pair(std::string("local"),
                                      std::string("Could not read remembered manifest sequence: "
                                                  "not a number\n")));
  // Rewritten as 7 from the kept copy, not as the 8 on offer, because that document was not
  // accepted in this run. The next call finds a readable number and takes 8.
  EXPECT_EQ(read_file(sequence), "7\n");
  EXPECT_EQ(resolve(), std::make_pair(std::string("newer"), std::string()));
}

// A server that takes its time: every URL still ends within the client's limits, which the test
// shortens, and the shipped manifest stands in with nothing kept.
TEST(SlowSignedServers, EachUrlEndsWithinItsLimits) {
  TempDir dir;
  ScopedEnv root{"BRACKWEN_INSTALL_ROOT", (dir / "root").string()};
  ScopedEnv named{"BRACKWEN_LAUNCHER_MANIFEST", std::nullopt};
  ScopedEnv offline{"BRACKWEN_LAUNCHER_OFFLINE", std::nullopt};
  ScopedEnv remote{"BRACKWEN_LAUNCHER_REMOTE_MANIFEST", std::nullopt};
  const auto studio = new_signing_key();
  // Declared before the server, whose routes refer to it, so it is destroyed after the server.
  const std::string body = remote_document("remote", 1).dump();
  const std::string signature = *studio.sign(body) + "\n";

  testing::LoopbackServer server;
  // Sends `text` `chunk` bytes every `pause`; stops by itself after five seconds.
  const auto trickle = [](std::string text, std::chrono::milliseconds pause, std::size_t chunk) {
    // The handler outlives the call that creates it, so it holds its own copies. The content
    // provider copies them again because it runs after the handler has returned.
    return [text, pause, chunk](const httplib::Request&, httplib::Response& response) {
      // Taken once for each request, so the five seconds count from that request and not from when
      // the route was set up.
      const auto begun = std::chrono::steady_clock::now();
      response.set_chunked_content_provider(
          "application/json", [text, pause, chunk, begun](size_t offset, httplib::DataSink& sink) {
            // Also waits before the first chunk and before the end is signalled.
            std::this_thread::sleep_for(pause);
            if (offset >= text.size()) {
              sink.done();
              return true;
            }
            // Returning false breaks off the response, so a handler does not stay busy for the
            // full length of a slow text.
            if (std::chrono::steady_clock::now() - begun > std::chrono::seconds(5)) return false;
            // The last chunk may be shorter than `chunk`, and the minimum keeps the write inside
            // the text.
            return sink.write(text.data() + offset, std::min(chunk, text.size() - offset));
          });
    };
  };
  // At one byte every 200 ms only about seven bytes arrive within the 1.5 seconds set below, far
  // less than the document.
  server.routes().Get("/trickle/manifest.json", trickle(body, std::chrono::milliseconds(200), 1));
  server.routes().Get("/slow-sig/manifest.json", [&](const httplib::Request&, httplib::Response& r) {
    r.set_content(body, "application/json");
  });
  server.routes().Get("/slow-sig/manifest.json.sig",
                      trickle(signature, std::chrono::milliseconds(200), 1));
  // 6.4 kB/s: fast enough for the slow-transfer rule, too slow for the time each URL gets.
  server.routes().Get("/steady/manifest.json", trickle(std::string(40000, ' ') + body,
                                                       std::chrono::milliseconds(10), 64));
  server.routes().Get("/silent/manifest.json", [&](const httplib::Request&, httplib::Response&) {
    server.stall(std::chrono::seconds(5));
  });
  server.start();

  ManifestLookup lookup;
  lookup.search_directories = {dir / "search"};
  lookup.http.slow_window = std::chrono::milliseconds(600);
  // The steady route needs this limit. Its body is over 40000 bytes, and 64 bytes every 10 ms take
  // more than six seconds, although the data never pauses for long.
  lookup.per_url_limit = std::chrono::milliseconds(1500);
  // Only the slow signature leaves a note, because there the document itself did arrive and could
  // not be verified. A document that does not arrive in time is passed over silently.
  const struct {
    const char* path;
    std::string notes;
  } cases[] = {
      {"/trickle/manifest.json", ""},
      {"/slow-sig/manifest.json",
       "Remote launcher manifest refused (bad signature): " + server.url("/slow-sig/manifest.json") + "\n"},
      {"/steady/manifest.json", ""},
      {"/silent/manifest.json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fs::remove_all(dir / "root");
    write_file(dir / "search/manifest.local.json",
               json{{"manifestKeys", {studio.public_key_base64()}},
                    {"remoteManifestUrl", server.url(c.path)},
                    {"releases", json::array({{{"version", "local"},
                                               {"package", {{"url", "./l.zip"}, {"sha256", "aa"},
                                                            {"executable", "G"}}}}})}}
                   .dump());
    const auto started = std::chrono::steady_clock::now();
    ::testing::internal::CaptureStderr();
    auto loaded = load_launcher_manifest(lookup);
    const std::string notes = ::testing::internal::GetCapturedStderr();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->manifest.releases.at(0).version, "local");
    EXPECT_TRUE(loaded->unverified_fallback);
    EXPECT_EQ(notes, c.notes);
    // Leaves room above the 1.5-second limit for one URL, yet stays below the five seconds for
    // which the slow routes go on. A client that waited for the server would fail here.
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    EXPECT_FALSE(fs::exists(dir / "root" / "launcher"));
  }
}

}  // namespace
}  // namespace brackwen::manifest
