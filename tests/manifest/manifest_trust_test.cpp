#include <gtest/gtest.h>

#include "core/base64.h"
#include "manifest/manifest_freshness.h"
#include "manifest/manifest_signature.h"
#include "manifest/manifest_signing.h"
#include "manifest/remembered_keys.h"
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

TEST(SignatureFile, AThresholdCountsDistinctKeysOnce) {
  const auto first = new_signing_key();
  const auto second = new_signing_key();
  const auto third = new_signing_key();
  const std::string body = R"({"releases":[]})";
  const std::string by_first = *first.sign(body) + "\n";
  const std::string by_second = *second.sign(body) + "\n";
  const TrustedKeys two_of_three{
      {public_key_of(first), public_key_of(second), public_key_of(third)}, 2, 0};
  const struct {
    const char* name;
    std::string file;
    std::optional<std::string> problem;
  } cases[] = {
      {"two keys", by_first + by_second, {}},
      {"two keys, the other order", by_second + by_first, {}},
      {"one key", by_first, "too few signatures"},
      {"one key's line twice", by_first + by_first, "too few signatures"},
      // Ed25519 signatures are deterministic, so a second line of one key is the same line.
      {"one key and a stranger", by_first + *new_signing_key().sign(body) + "\n", "too few signatures"},
      {"no trusted key", *new_signing_key().sign(body) + "\n", "bad signature"},
      {"empty file", "", "bad signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(signature_problem(body, c.file, two_of_three), c.problem);
  }
  // A key listed twice is still one signer.
  EXPECT_EQ(count_signing_keys(body, by_first + by_second,
                               {public_key_of(first), public_key_of(first), public_key_of(second)}),
            2u);
}

TEST(TrustedKeys, ThresholdAndVersionMustBeSound) {
  const auto key = encode_base64(std::string(32, 'k'));
  const auto other = encode_base64(std::string(32, 'o'));
  const std::string keys = R"("manifestKeys":[")" + key + R"(",")" + other + R"(",")" + key + R"("])";
  const std::string bad_threshold =
      "Could not read manifest keys: manifestThreshold is not a whole number from 1 to the number "
      "of distinct keys";
  const std::string bad_version =
      "Could not read manifest keys: manifestKeysVersion is not a non-negative whole number";
  const struct {
    const char* name;
    std::string document;
    std::string expected;  // "threshold/version/count", or the failure
  } cases[] = {
      {"defaults", "{" + keys + "}", "1/0/2"},
      {"both set", "{" + keys + R"(,"manifestThreshold":2,"manifestKeysVersion":7})", "2/7/2"},
      {"nulls", "{" + keys + R"(,"manifestThreshold":null,"manifestKeysVersion":null})", "1/0/2"},
      {"threshold above the distinct keys", "{" + keys + R"(,"manifestThreshold":3})", bad_threshold},
      {"threshold 0", "{" + keys + R"(,"manifestThreshold":0})", bad_threshold},
      {"threshold as text", "{" + keys + R"(,"manifestThreshold":"2"})", bad_threshold},
      {"threshold without keys", R"({"manifestThreshold":1})", bad_threshold},
      {"negative version", "{" + keys + R"(,"manifestKeysVersion":-1})", bad_version},
      {"fractional version", "{" + keys + R"(,"manifestKeysVersion":1.5})", bad_version},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto trusted = parse_trusted_keys(nlohmann::json::parse(c.document));
    const std::string got = trusted ? std::to_string(trusted->threshold) + "/" +
                                          std::to_string(trusted->version) + "/" +
                                          std::to_string(trusted->keys.size())
                                    : trusted.error();
    EXPECT_EQ(got, c.expected);
  }
}

TEST(RememberedKeys, WrittenWholeAndReadBackStrictly) {
  TempDir dir;
  const auto path = dir / "manifest.keys.json";
  auto none = read_remembered_keys(path);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  const TrustedKeys keys{{public_key_of(new_signing_key()), public_key_of(new_signing_key())}, 2, 3};
  ASSERT_TRUE(write_remembered_keys(path, keys));
  auto read_back = read_remembered_keys(path);
  ASSERT_TRUE(read_back && *read_back);
  EXPECT_EQ((*read_back)->keys, keys.keys);
  EXPECT_EQ((*read_back)->threshold, 2u);
  EXPECT_EQ((*read_back)->version, 3u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  const struct {
    const char* text;
    const char* reason;
  } broken[] = {
      {"", "syntax error"},
      {R"({"manifestKeys":[]})", "no keys"},
      {R"({"manifestKeys":["AAAA"]})", "element 0"},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.text);
    write_file(path, c.text);
    const auto refused = read_remembered_keys(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("Could not read remembered manifest keys: ", 0), 0u) << refused.error();
    EXPECT_NE(refused.error().find(c.reason), std::string::npos) << refused.error();
  }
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
    std::optional<UtcTime> expected;
  } cases[] = {
      {"2026-07-12T15:22:45Z", base},
      {"2026-07-12t15:22:45z", base},
      {"2026-07-12T15:22:45.25Z", base + milliseconds{250}},
      {"2026-07-12T15:22:45.2238393Z", base + microseconds{223839}},
      {"9999-12-31T23:59:59Z", sys_days{year{9999} / 12 / 31} + hours{23} + minutes{59} + seconds{59}},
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

TEST(Freshness, RollbackAndRequiredExpiry) {
  const auto now = sys_days{year{2026} / 7 / 12} + hours{12};
  const struct {
    const char* name;
    const char* document;
    std::optional<std::uint64_t> remembered;
    std::optional<std::string> problem;
  } cases[] = {
      {"nothing to compare", R"({"expires":"2099-01-01T00:00:00Z"})", {}, {}},
      {"first sequence", R"({"sequence":0,"expires":"2099-01-01T00:00:00Z"})", {}, {}},
      {"same sequence", R"({"sequence":5,"expires":"2099-01-01T00:00:00Z"})", 5, {}},
      {"higher sequence", R"({"sequence":6,"expires":"2099-01-01T00:00:00Z"})", 5, {}},
      {"lower sequence", R"({"sequence":4,"expires":"2099-01-01T00:00:00Z"})", 5, "rolled back"},
      {"no sequence after one", R"({"releases":[],"expires":"2099-01-01T00:00:00Z"})", 0,
       "rolled back"},
      {"null sequence after one", R"({"sequence":null,"expires":"2099-01-01T00:00:00Z"})", 0,
       "rolled back"},
      {"largest sequence", R"({"sequence":18446744073709551615,"expires":"2099-01-01T00:00:00Z"})",
       5, {}},
      {"negative sequence", R"({"sequence":-1})", {}, "invalid sequence"},
      {"fractional sequence", R"({"sequence":1.5})", {}, "invalid sequence"},
      {"sequence as text", R"({"sequence":"7"})", {}, "invalid sequence"},
      {"no expiry", R"({"sequence":5})", 5, "no expiry"},
      {"null expiry", R"({"expires":null})", {}, "no expiry"},
      {"not yet expired", R"({"expires":"2026-07-12T12:00:01Z"})", {}, {}},
      {"expired", R"({"expires":"2026-07-12T11:59:59.9Z"})", {}, "expired"},
      // Past the end of the clock's nanoseconds in 2262, which once read as long expired.
      {"expires in 2300", R"({"expires":"2300-01-01T00:00:00Z"})", {}, {}},
      {"expires at the end of 9999", R"({"expires":"9999-12-31T23:59:59.999999Z"})", {}, {}},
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
