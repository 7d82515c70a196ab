#include <gtest/gtest.h>

#include "core/base64.h"
#include "manifest/manifest_freshness.h"
#include "manifest/manifest_signature.h"
#include "manifest/manifest_signing.h"
#include "manifest/remembered_sequence.h"
#include "manifest/signing_key.h"
#include "support/system_error_texts.h"
#include "support/temp_dir.h"

namespace brackwen::manifest {
namespace {

using testing::new_signing_key;
using namespace std::chrono;
using testing::TempDir;
using testing::write_file;

ManifestKey public_key_of(const ManifestSigningKey& key) {
  return *parse_manifest_key(key.public_key_base64());
}

TEST(Base64, OneSpellingPerByteSequence) {
  for (const std::string& bytes :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\0\xFF\x80", 3)}) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(decode_base64(encode_base64(bytes)), bytes);
  }
  EXPECT_EQ(encode_base64("fo"), "Zm8=");
  const struct {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"Zm9v", "foo"},   {"Zm8=", "fo"},     {"Zg==", "f"},   {"", ""},
      {"Zm8", {}},       {"Zg", {}},         {"Zm9=", {}},    {"Zh==", {}},  // unused bits set
      {"Z===", {}},      {"Zg==Zg==", {}},   {"Zm 9", {}},    {"Zm-v", {}},  // URL alphabet
      {"Zm9v\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_base64(c.text), c.bytes);
  }
}

TEST(ManifestKeys, ListedKeysOrAClearRefusal) {
  const auto key = new_signing_key();
  const std::string good = key.public_key_base64();
  const struct {
    const char* name;
    nlohmann::json document;
    std::variant<std::size_t, std::string> expected;  // key count or message
  } cases[] = {
      {"absent", {{"releases", nlohmann::json::array()}}, std::size_t{0}},
      {"null", {{"manifestKeys", nullptr}}, std::size_t{0}},
      {"empty", {{"manifestKeys", nlohmann::json::array()}}, std::size_t{0}},
      {"two", {{"manifestKeys", {good, good}}}, std::size_t{2}},
      {"not an array", {{"manifestKeys", good}},
       "Could not read manifest keys: manifestKeys is not an array"},
      {"short key", {{"manifestKeys", {good, encode_base64(std::string(31, 'k'))}}},
       "Could not read manifest keys: element 1 is not the base64 text of a 32-byte Ed25519 "
       "public key"},
      {"not text", {{"manifestKeys", {7}}},
       "Could not read manifest keys: element 0 is not the base64 text of a 32-byte Ed25519 "
       "public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto keys = parse_manifest_keys(c.document);
    if (const auto* count = std::get_if<std::size_t>(&c.expected)) {
      ASSERT_TRUE(keys) << keys.error();
      EXPECT_EQ(keys->size(), *count);
    } else {
      ASSERT_FALSE(keys);
      EXPECT_EQ(keys.error(), std::get<std::string>(c.expected));
    }
  }
}

TEST(SignatureUrl, SigAppendedToThePathBeforeQueryAndFragment) {
  const struct {
    const char* url;
    const char* expected;
  } cases[] = {
      {"https://h.test/launcher/manifest.json", "https://h.test/launcher/manifest.json.sig"},
      {"http://h.test:8080/m.json?channel=beta#top", "http://h.test:8080/m.json.sig?channel=beta#top"},
      {"https://h.test", "https://h.test/.sig"},
      {"https://h.test/dir/", "https://h.test/dir/.sig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(signature_url(c.url), c.expected);
  }
  EXPECT_EQ(signature_url("http://[::1"), tl::unexpected<std::string>("Not a URL: http://[::1"));
}

TEST(SignatureFile, SomeLineMustVerifyTheExactBytesUnderATrustedKey) {
  const auto studio = new_signing_key();
  const auto other = new_signing_key();
  const std::string body = R"({"releases":[]})";
  const std::string good = *studio.sign(body);
  const std::string foreign = *other.sign(body);
  const std::vector<ManifestKey> trusted = {public_key_of(other), public_key_of(studio)};
  std::string tampered = body;
  tampered[2] ^= 1;

  const struct {
    const char* name;
    std::string body;
    std::string file;
    bool verifies;
  } cases[] = {
      {"one good line", body, good + "\n", true},
      {"no final line feed, CRLF and blanks", body, "  " + good + " \r", true},
      {"good line after junk and a foreign signature", body,
       "not base64\n\n" + encode_base64("short") + "\n" + *new_signing_key().sign(body) + "\n" + good,
       true},
      {"a line of the second trusted key", body, foreign, true},
      {"tampered body", tampered, good, false},
      {"one byte more", body + " ", good, false},
      {"empty file", body, "", false},
      {"only junk", body, "x\n" + encode_base64(std::string(64, 's')) + "\n", false},
      {"signature of another text", body, *studio.sign(tampered), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signature_file_verifies(c.body, c.file, trusted), c.verifies);
  }
  EXPECT_FALSE(signature_file_verifies(body, good, {public_key_of(other)}));
  EXPECT_FALSE(signature_file_verifies(body, good, {}));
}

TEST(SigningKey, PemRoundTripKeepsTheKey) {
  const auto key = new_signing_key();
  auto pem = key.to_pem();
  ASSERT_TRUE(pem) << pem.error();
  EXPECT_EQ(pem->rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  auto read_back = ManifestSigningKey::from_pem(*pem);
  ASSERT_TRUE(read_back) << read_back.error();
  EXPECT_EQ(read_back->public_key_base64(), key.public_key_base64());
  EXPECT_TRUE(signature_file_verifies("x", *read_back->sign("x"), {public_key_of(key)}));

  auto garbage = ManifestSigningKey::from_pem("not a key");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().rfind("Could not read signing key: ", 0), 0u) << garbage.error();
}

TEST(UtcTime, Rfc3339InUtcOnly) {
  const auto base = sys_days{year{2026} / 7 / 12} + hours{15} + minutes{22} + seconds{45};
  const struct {
    const char* text;
    std::optional<system_clock::time_point> expected;
  } cases[] = {
      {"2026-07-12T15:22:45Z", base},
      {"2026-07-12t15:22:45z", base},
      {"2026-07-12T15:22:45.25Z", base + milliseconds{250}},
      {"2026-07-12T15:22:45.2238393Z", base + nanoseconds{223839300}},
      {"2026-07-12T15:22:60Z", base + seconds{15}},  // leap second
      {"2024-02-29T00:00:00Z", sys_days{year{2024} / 2 / 29}},
      {"2026-07-12T15:22:45+00:00", {}},
      {"2026-07-12T15:22:45", {}},
      {"2026-07-12 15:22:45Z", {}},
      {"2026-07-12T15:22:45.Z", {}},
      {"2025-02-29T00:00:00Z", {}},
      {"2026-13-01T00:00:00Z", {}},
      {"2026-07-12T24:00:00Z", {}},
      {"2026-07-12T15:60:00Z", {}},
      {"2026-7-12T15:22:45Z", {}},
      {"2026-07-12T15:22:45Z ", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_utc_time(c.text), c.expected);
  }
}

TEST(Freshness, RollbackAndExpiry) {
  const auto now = sys_days{year{2026} / 7 / 12} + hours{12};
  const struct {
    const char* name;
    const char* document;
    std::optional<std::uint64_t> remembered;
    std::optional<std::string> problem;
  } cases[] = {
      {"nothing to compare", R"({})", {}, {}},
      {"first sequence", R"({"sequence":0})", {}, {}},
      {"same sequence", R"({"sequence":5})", 5, {}},
      {"higher sequence", R"({"sequence":6})", 5, {}},
      {"lower sequence", R"({"sequence":4})", 5, "rolled back"},
      {"no sequence after one", R"({"releases":[]})", 0, "rolled back"},
      {"null sequence after one", R"({"sequence":null})", 0, "rolled back"},
      {"largest sequence", R"({"sequence":18446744073709551615})", 5, {}},
      {"negative sequence", R"({"sequence":-1})", {}, "invalid sequence"},
      {"fractional sequence", R"({"sequence":1.5})", {}, "invalid sequence"},
      {"sequence as text", R"({"sequence":"7"})", {}, "invalid sequence"},
      {"not yet expired", R"({"expires":"2026-07-12T12:00:01Z"})", {}, {}},
      {"expired", R"({"expires":"2026-07-12T11:59:59.9Z"})", {}, "expired"},
      {"expiry not UTC", R"({"expires":"2026-07-13T00:00:00+02:00"})", {}, "invalid expiry"},
      {"expiry a number", R"({"expires":1})", {}, "invalid expiry"},
      {"rolled back before expired", R"({"sequence":1,"expires":"2020-01-01T00:00:00Z"})", 2,
       "rolled back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto freshness = read_manifest_freshness(nlohmann::json::parse(c.document));
    const auto problem =
        freshness ? freshness_problem(*freshness, c.remembered, now) : freshness.error();
    EXPECT_EQ(problem, c.problem);
  }
}

TEST(RememberedSequence, WrittenWholeAndReadBackStrictly) {
  TempDir dir;
  const auto path = dir / "manifest.sequence";
  auto none = read_remembered_sequence(path);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  ASSERT_TRUE(write_remembered_sequence(path, 18446744073709551615u));
  EXPECT_EQ(*read_remembered_sequence(path), std::optional<std::uint64_t>(18446744073709551615u));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  for (const char* text : {"", "5", "5\n\n", "-5\n", "x\n", "99999999999999999999\n"}) {
    SCOPED_TRACE(text);
    write_file(path, text);
    EXPECT_EQ(read_remembered_sequence(path),
              tl::unexpected<std::string>("Could not read remembered manifest sequence: not a number"));
  }
  auto blocked = write_remembered_sequence(dir / "missing/manifest.sequence", 1);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(),
            "Could not remember manifest sequence: " + testing::missing_directory_text());
}

}  // namespace
}  // namespace brackwen::manifest
