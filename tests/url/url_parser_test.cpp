/*
 * Checks the URL parser with tables of inputs and the exact text each must produce, then with
 * random input. The first test goes through resolve_url_reference, which takes both URLs as text.
 * The table tests after it share expect_parses, which parses the base first, hands it to parse_url
 * and compares href(). The random test has no expected texts and instead requires that a written
 * URL parses back to itself.
 */
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "url/url.h"

namespace brackwen::url {
namespace {

// Builds the oversized inputs: repeat("a@", 20000) is 40000 bytes long. A count of zero gives an
// empty string.
std::string repeat(std::string_view piece, size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (size_t i = 0; i < count; ++i) out += piece;
  return out;
}

struct ResolveCase {
  std::string base;
  std::string reference;
  // nullopt means the reference must not resolve, which is a different result from an empty
  // string.
  std::optional<std::string> expected;
};

TEST(ResolveUrlReference, ResolvesPackageReferencesAgainstTheManifestUrl) {
  const std::string manifest = "https://updates.example.com/launcher/manifest.json";
  // The last segment of the base, manifest.json, is dropped before a relative path is added, and
  // surplus ".." stops at the root. In "a b/%2e%2E/c d.zip" the escaped dots count as "..", so
  // they remove "a b" and leave launcher/c%20d.zip. In 0x7f.1 the first part is 127 and the last
  // fills the remaining three bytes, giving 127.0.0.1. Port 65536 is one above the largest
  // allowed.
  const std::vector<ResolveCase> cases = {
      {manifest, "./releases/x.zip", "https://updates.example.com/launcher/releases/x.zip"},
      {manifest, "releases/x.zip?v=2#top", "https://updates.example.com/launcher/releases/x.zip?v=2#top"},
      {manifest, "../x.zip", "https://updates.example.com/x.zip"},
      {manifest, "../../../../x.zip", "https://updates.example.com/x.zip"},
      {manifest, "/x.zip", "https://updates.example.com/x.zip"},
      {manifest, "\\releases\\x.zip", "https://updates.example.com/releases/x.zip"},
      {manifest, "//cdn.example.net/x.zip", "https://cdn.example.net/x.zip"},
      {manifest, " \t./x.zip\n", "https://updates.example.com/launcher/x.zip"},
      {manifest, "a b/%2e%2E/c d.zip", "https://updates.example.com/launcher/c%20d.zip"},
      {manifest, "", manifest},
      // Absolute references stand for themselves, normalised.
      {manifest, "HTTP://CDN.Example.NET:80/x.zip", "http://cdn.example.net/x.zip"},
      {manifest, "https://cdn.example.net:443/x.zip", "https://cdn.example.net/x.zip"},
      {manifest, "https://[0:0::1]:8443/x.zip", "https://[::1]:8443/x.zip"},
      {manifest, "http://0x7f.1/x.zip", "http://127.0.0.1/x.zip"},
      {manifest, "https://Bücher.example/x.zip", "https://xn--bcher-kva.example/x.zip"},
      {manifest, "ftp://files.example.com/x.zip", "ftp://files.example.com/x.zip"},
      {manifest, "file:///etc/passwd", "file:///etc/passwd"},
      {manifest, "javascript:alert(1)", "javascript:alert(1)"},
      {"http://127.0.0.1:8080", "x.zip", "http://127.0.0.1:8080/x.zip"},
      // Failures: the caller keeps the reference as written.
      {manifest, "https://exa mple.com/x.zip", std::nullopt},
      {manifest, "http://[::1/x.zip", std::nullopt},
      {manifest, "http://256.0.0.1/x.zip", std::nullopt},
      {manifest, "http://host:65536/x.zip", std::nullopt},
      {manifest, "http://user@/x.zip", std::nullopt},
      {"launcher/manifest.json", "x.zip", std::nullopt},
      {"", "x.zip", std::nullopt},
      {"mailto:ops@example.com", "x.zip", std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE("base " + test.base + ", reference " + test.reference);
    // This compares optionals, so an unexpected failure and an unexpected success both show up
    // here.
    EXPECT_EQ(resolve_url_reference(test.base, test.reference), test.expected);
  }
}

struct ParseCase {
  std::string input;
  // Without a base the input has to be absolute to parse.
  std::optional<std::string> base;
  std::optional<std::string> href;  // nullopt: must fail
};

// A failed ASSERT returns from this function, so the rest of that table is not run; a wrong href
// is only recorded and the loop goes on.
void expect_parses(const std::vector<ParseCase>& cases) {
  for (const auto& test : cases) {
    SCOPED_TRACE("input " + test.input + (test.base ? ", base " + *test.base : std::string()));
    std::optional<Url> base;
    if (test.base) {
      base = parse_url(*test.base);
      // A base that does not parse is a mistake in the table, and going on would quietly test the
      // input without any base.
      ASSERT_TRUE(base);
    }
    const auto url = parse_url(test.input, base ? &*base : nullptr);
    // Checking that both sides agree on success comes first, because the comparison below
    // dereferences both optionals.
    ASSERT_EQ(url.has_value(), test.href.has_value()) << (url ? url->href() : "failure");
    if (url) {
      EXPECT_EQ(url->href(), *test.href);
    }
  }
}

// Hosts go through IDNA label by label, so DNS length limits and hyphen rules, which URLs do
// not apply, never reject a name.
TEST(ParseUrl, HostsFollowUrlRulesRatherThanDnsLimits) {
  // DNS allows at most 63 bytes in a label, so 100 is well past its limit.
  const std::string long_label = repeat("a", 100);
  // A host whose last label is a number is read as IPv4, hence example.1 and the five-part address
  // fail. 0300.0250.1 is octal 192 and 168 with the last part filling two bytes, so it gives
  // 192.168.0.1. 4294967295 is the largest 32-bit value and one more fails. In IPv6 the longest
  // run of zeros is shortened: 1:0:0:2:0:0:0:3 has runs of two and three, and the second becomes
  // "::".
  expect_parses({
      {"http://-x.example/", std::nullopt, "http://-x.example/"},
      {"http://ab--c.example/", std::nullopt, "http://ab--c.example/"},
      {"http://" + long_label + ".example/", std::nullopt, "http://" + long_label + ".example/"},
      {"http://-x.bücher.example/", std::nullopt, "http://-x.xn--bcher-kva.example/"},
      {"http://xn--bcher-kva.example/", std::nullopt, "http://xn--bcher-kva.example/"},
      {"http://XN--BCHER-KVA.example/", std::nullopt, "http://xn--bcher-kva.example/"},
      {"http://BÜCHER。example/", std::nullopt, "http://xn--bcher-kva.example/"},
      {"http://xn--bcher-kva!.example/", std::nullopt, std::nullopt},
      {"http://a..b/", std::nullopt, "http://a..b/"},
      {"http://%E2%80%8B/", std::nullopt, std::nullopt},  // maps to nothing
      {"http://a%00b/", std::nullopt, std::nullopt},
      {"http://a%ffb/", std::nullopt, std::nullopt},
      {"http://1.2.3.4.5/", std::nullopt, std::nullopt},
      {"http://example.1/", std::nullopt, std::nullopt},
      {"http://0300.0250.1/", std::nullopt, "http://192.168.0.1/"},
      {"http://4294967295/", std::nullopt, "http://255.255.255.255/"},
      {"http://4294967296/", std::nullopt, std::nullopt},
      {"http://[::ffff:192.168.0.1]/", std::nullopt, "http://[::ffff:c0a8:1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", std::nullopt, "http://[1:0:0:2::3]/"},
      {"http://[::1.2.3]/", std::nullopt, std::nullopt},
  });
}

// The launcher only accepts http and https results, but file URLs must still come out as
// file URLs, whatever form they are written in.
TEST(ParseUrl, FileUrlsFollowTheirOwnRules) {
  const std::string file_base = "file:///tmp/mock/path";
  expect_parses({
      {"file:///home/me/x.zip", std::nullopt, "file:///home/me/x.zip"},
      {"file://localhost/x", std::nullopt, "file:///x"},
      {"file://LOCALHOST", std::nullopt, "file:///"},
      {"file://server/share/x", std::nullopt, "file://server/share/x"},
      {"FILE:x", std::nullopt, "file:///x"},
      {"file:/C|/x", std::nullopt, "file:///C:/x"},
      {"file://C|/x", std::nullopt, "file:///C:/x"},
      {"file:..", "http://www.example.com/test", "file:///"},
      {"test", file_base, "file:///tmp/mock/test"},
      {"file:test", file_base, "file:///tmp/mock/test"},
      {"C|/foo/bar", file_base, "file:///C:/foo/bar"},
      {"/C|\\foo\\bar", file_base, "file:///C:/foo/bar"},
      {"//C|/foo/bar", file_base, "file:///C:/foo/bar"},
      {"\\\\server\\file", file_base, "file://server/file"},
      {"///", file_base, "file:///"},
      {"?q", file_base, "file:///tmp/mock/path?q"},
      {"/c:/foo/bar", "file:///c:/baz/qux", "file:///c:/foo/bar"},
      {"..", "file:///C:/", "file:///C:/"},
      {"/x", "file:///C:/a", "file:///C:/x"},
      {"file://exa mple/", std::nullopt, std::nullopt},
  });
}

// Remote manifests are outside input: extreme sizes, stray bytes and escapes must give a
// result (either way) without overflow or quadratic work.
TEST(ParseUrl, HostileInputIsHandledSafely) {
  const std::string base = "https://h.example/dir/file";
  // The last "@" ends the credentials, so of 20000 the first 19999 are escaped as %40. Leading
  // zeros do not count towards the port's size: 50000 of them before 80 still mean the default
  // port, which is dropped. Inputs holding a NUL pass their length, as the string would otherwise
  // end there; the 15 also takes in the literal's closing NUL, stripped with the other trailing
  // control. Each invalid byte becomes U+FFFD, written %EF%BF%BD in a path but refused in a host.
  expect_parses({
      {"http://" + repeat("a@", 20000) + "host/", std::nullopt,
       "http://" + repeat("a%40", 19999) + "a@host/"},
      {"http://" + repeat("a.", 50000) + "com/", std::nullopt, "http://" + repeat("a.", 50000) + "com/"},
      {"http://h:" + repeat("0", 50000) + "80/", std::nullopt, "http://h/"},
      {"http://h:" + repeat("9", 1000) + "/", std::nullopt, std::nullopt},
      {"http://" + repeat("9", 1000) + "/", std::nullopt, std::nullopt},
      {"http://0x" + repeat("0", 1000) + "1/", std::nullopt, "http://0.0.0.1/"},
      {"http://[" + repeat("1:", 5000) + "]/", std::nullopt, std::nullopt},
      {repeat("../", 50000) + "x", base, "https://h.example/x"},
      {"/" + repeat("%2e%2E/", 20000) + "x", base, "https://h.example/x"},
      {"x\xff\xfe", base, "https://h.example/dir/x%EF%BF%BD%EF%BF%BD"},
      {"http://h\xff/", std::nullopt, std::nullopt},
      {std::string("x\0y", 3), base, "https://h.example/dir/x%00y"},
      {std::string("http://a\0b/", 11), std::nullopt, std::nullopt},
      {std::string("\0\x1f http://h/ \x01", 15), std::nullopt, "http://h/"},
      // libidn2 refuses a label whose encoded form exceeds 63 bytes.
      {"http://" + repeat("\xC3\xBC", 300) + ".example/", std::nullopt, std::nullopt},
  });
}

// Parsing what the parser wrote must give the same text back; random inputs built from the
// characters every state branches on drive the parser through odd paths under the
// sanitizers as well.
TEST(ParseUrl, RandomInputsParseSafelyAndSerialiseStably) {
  static const std::vector<std::string> pieces = {
      "http:", "https:", "file:", "sc:", "ws:", "/", "//", "\\", "?", "#", "@", ":", ".", "..",
      "%2e", "%", "%41", "[", "]", "::", "1", "0x", "255", "a", "B", "xn--", "ü", "\xff", " ",
      "\t", "C|", "c:", "|", "^", "localhost", "%00", "\x7f", "-", "'", "`", "{", "。"};
  // This base has credentials, a port, a path, a query and a fragment, so relative inputs have
  // every part to inherit or replace.
  const auto base = parse_url("https://user:pw@h.example:8443/a/b/c?q#f");
  ASSERT_TRUE(base);
  // The fixed seed makes a failing round come back on the next run with the same standard library.
  std::mt19937 random(20241215);
  // Both bounds are inclusive, hence the size less one.
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 14);
  int parsed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string input;
    // The length is drawn once per round, then one piece for each step, giving 1 to 14 pieces.
    for (int i = length(random); i > 0; --i) input += pieces[pick(random)];
    // The cast gives both list elements one type, without which the loop's list could not be
    // deduced.
    for (const Url* with_base : {static_cast<const Url*>(nullptr), &*base}) {
      const auto url = parse_url(input, with_base);
      // Refusing an input is a valid outcome; only accepted ones have a text to check.
      if (!url) continue;
      ++parsed;
      const std::string href = url->href();
      // No base is passed, so the written text must be absolute by itself even when the input was
      // relative.
      const auto again = parse_url(href);
      ASSERT_TRUE(again) << "input " << input << " gave " << href;
      ASSERT_EQ(again->href(), href) << "input " << input;
    }
  }
  // Guards against a parser that refuses nearly everything, which would pass the loop without
  // checking much: 20000 rounds make 40000 attempts.
  EXPECT_GT(parsed, 1000);
}

}  // namespace
}  // namespace brackwen::url
