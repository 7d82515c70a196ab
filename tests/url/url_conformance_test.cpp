// Runs the web-platform-tests URL parsing cases (urltestdata.json beside this file) through
// the parser.

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "url/url.h"

namespace brackwen::url {
namespace {

using nlohmann::json;

// Cases whose expected result needs IDNA processing that libidn2 does not perform, keyed
// by input. Each must still fail to match, so that a fixed library shows up here.
const std::map<std::string, std::string>& excused_cases() {
  // libidn2 checks every non-ASCII label against the IDNA2008 code point tables as well as
  // mapping it by UTS #46; symbols such as U+2603 SNOWMAN are valid in UTS #46 but
  // DISALLOWED in IDNA2008, so the library refuses them.
  static const std::string symbol_reason = "U+2603 is refused by libidn2's IDNA2008 table";
  static const std::map<std::string, std::string> cases = {
      {"https://%e2%98%83", symbol_reason},
      {"ftp://%e2%98%83", symbol_reason},
  };
  return cases;
}

// The URL API takes its input as a string of Unicode scalar values: a lone UTF-16
// surrogate, which some inputs carry on purpose, reaches the parser as U+FFFD. The JSON
// reader refuses lone surrogates, so they are replaced in the text before it is read.
std::string replace_lone_surrogates(const std::string& text) {
  const auto escape_at = [&](size_t i) -> long {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    const std::string digits = text.substr(i + 2, 4);
    if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return -1;
    return std::stol(digits, nullptr, 16);
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    const long unit = escape_at(i);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long next = escape_at(i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out += text.substr(i, 12);
      } else {
        out += "\\uFFFD";
      }
      i += (next >= 0xDC00 && next <= 0xDFFF) ? 11 : 5;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out += "\\uFFFD";
      i += 5;
    } else {
      // Any other escape (an escaped backslash above all) is copied whole so its second character is
      // never taken for the start of another escape.
      out += text.substr(i, 2);
      ++i;
    }
  }
  return out;
}

json load_cases() {
  const char* root = std::getenv("BRACKWEN_TEST_DATA");
  const std::filesystem::path file =
      std::filesystem::path(root ? root : ".") / "tests" / "url" / "urltestdata.json";
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot open " << file;
    return json::array();
  }
  std::ostringstream text;
  text << in.rdbuf();
  return json::parse(replace_lone_surrogates(text.str()));
}

// The scheme of a URL text as the parser would read it: after leading controls and spaces,
// ignoring tabs and line breaks, lower-cased; empty when the text starts without one.
std::string leading_scheme(const std::string& text) {
  std::string scheme;
  size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= 0x20) ++i;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') return scheme;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') break;
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return std::string();
}

bool is_http_scheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

// The cases the launcher meets: references against http(s) bases and absolute http(s) URLs.
bool is_launcher_case(const json& test) {
  if (test["base"].is_null()) return is_http_scheme(leading_scheme(test["input"].get<std::string>()));
  return is_http_scheme(leading_scheme(test["base"].get<std::string>()));
}

// Compares one case; returns the mismatches as text, empty when the parser agrees.
std::string check_case(const json& test) {
  const std::string input = test["input"].get<std::string>();
  std::optional<Url> base;
  if (!test["base"].is_null()) {
    base = parse_url(test["base"].get<std::string>());
    if (!base) return "base does not parse";
  }
  const auto url = parse_url(input, base ? &*base : nullptr);
  const bool expect_failure = test.value("failure", false);
  if (expect_failure) return url ? "parsed as " + url->href() + ", expected failure" : "";
  if (!url) return "failed to parse, expected " + test["href"].get<std::string>();

  std::ostringstream out;
  const auto compare = [&](const char* name, const std::string& actual) {
    const std::string expected = test[name].get<std::string>();
    if (actual != expected) out << name << ": got \"" << actual << "\", expected \"" << expected << "\"; ";
  };
  compare("href", url->href());
  compare("protocol", url->protocol());
  compare("username", url->username);
  compare("password", url->password);
  compare("host", url->host_text());
  compare("hostname", url->hostname());
  compare("port", url->port_text());
  compare("pathname", url->pathname());
  compare("search", url->search());
  compare("hash", url->hash());
  return out.str();
}

struct Tally {
  int run = 0;
  int passed = 0;
  int excused = 0;
};

Tally run_cases(bool launcher_cases) {
  Tally tally;
  for (const json& test : load_cases()) {
    if (!test.is_object() || is_launcher_case(test) != launcher_cases) continue;
    const std::string input = test["input"].get<std::string>();
    SCOPED_TRACE("input: " + json(input).dump() + " base: " + test["base"].dump());
    ++tally.run;
    const std::string mismatch = check_case(test);
    const auto excuse = excused_cases().find(input);
    if (excuse != excused_cases().end()) {
      ++tally.excused;
      EXPECT_FALSE(mismatch.empty())
          << "excused case now passes (" << excuse->second << "); drop it from the list";
      continue;
    }
    EXPECT_EQ(mismatch, "");
    if (mismatch.empty()) ++tally.passed;
  }
  return tally;
}

TEST(UrlConformance, HttpCasesMatchTheReferenceResults) {
  const Tally tally = run_cases(true);
  std::cout << "http(s) cases: " << tally.run << " run, " << tally.passed << " passed, "
            << tally.excused << " excused\n";
  EXPECT_GT(tally.run, 150);
}

TEST(UrlConformance, OtherSchemesMatchTheReferenceResults) {
  const Tally tally = run_cases(false);
  std::cout << "other cases: " << tally.run << " run, " << tally.passed << " passed, "
            << tally.excused << " excused\n";
  EXPECT_GT(tally.run, 300);
}

}  // namespace
}  // namespace brackwen::url
