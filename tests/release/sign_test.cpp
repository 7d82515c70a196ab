#include "release/signing.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "manifest/manifest_freshness.h"
#include "release/release_cli.h"
#include "release/release_test_support.h"
#include "support/temp_dir.h"

namespace brackwen::release {
namespace {

namespace fs = std::filesystem;
using brackwen::testing::read_file;
using brackwen::testing::TempDir;
using brackwen::testing::write_file;
using testing::read_manifest;
using testing::write_game_tree;

struct CliRun {
  int status;
  std::string out;
  std::string err;
};

CliRun release(const std::vector<std::string>& arguments) {
  std::ostringstream out, err;
  const int status = run_release_command(arguments, out, err);
  return {status, out.str(), err.str()};
}

// A packed release and a fresh signing key.
class ReleaseSigning : public ::testing::Test {
 protected:
  void SetUp() override {
    write_game_tree(dir_ / "build");
    const auto packed = release({"pack", (dir_ / "build").string(), "--version", "1.0", "--executable",
                                 "Brackwen", "--manifest", manifest_.string()});
    ASSERT_EQ(packed.status, 0) << packed.err;
    const auto made = release({"keygen", "--out", key_.string()});
    ASSERT_EQ(made.status, 0) << made.err;
    public_key_ = made.out.substr(0, made.out.size() - 1);
  }

  CliRun verify(const std::string& public_key) {
    return release({"verify", manifest_.string(), "--public-key", public_key});
  }

  std::string ok_line() const {
    return "OK: " + (dir_ / "publish/releases/brackwen-1.0.zip").string() +
           " matches release 1.0 (4 files verified)\n";
  }

  TempDir dir_;
  fs::path manifest_ = dir_ / "publish/manifest.local.json";
  fs::path key_ = dir_ / "studio.pem";
  std::string public_key_;
};

TEST_F(ReleaseSigning, KeygenWritesAPrivateKeyOnceAndPrintsThePublicOne) {
  EXPECT_EQ(public_key_.size(), 44u);
  EXPECT_EQ(read_file(key_).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  struct stat info {};
  ASSERT_EQ(::stat(key_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const std::string before = read_file(key_);
  const auto again = release({"keygen", "--out", key_.string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "brackwen-release: Could not write signing key " + key_.string() + ": File exists\n");
  EXPECT_EQ(read_file(key_), before);
}

TEST_F(ReleaseSigning, SignSetsTheSequenceAndExpiryAndVerifyChecksThem) {
  // Without --expires the manifest expires 30 days from now: the launcher refuses one without.
  const auto in_30_days = [] {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return manifest::format_utc_time(now + std::chrono::hours(24 * 30));
  };
  const struct {
    std::vector<std::string> options;
    std::uint64_t sequence;
    std::optional<std::string> expires;  // nullopt: the default
  } steps[] = {
      {{}, 1, {}},
      {{"--expires", "2099-01-31T00:00:00Z"}, 2, "2099-01-31T00:00:00Z"},
      {{"--sequence", "40", "--expires", "9999-12-31T23:59:59Z"}, 40, "9999-12-31T23:59:59Z"},
      {{}, 41, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.sequence);
    std::vector<std::string> arguments = {"sign", manifest_.string(), "--key", key_.string()};
    arguments.insert(arguments.end(), step.options.begin(), step.options.end());
    const std::string earliest = in_30_days();
    const auto signed_run = release(arguments);
    ASSERT_EQ(signed_run.status, 0) << signed_run.err;
    EXPECT_EQ(signed_run.err, "");
    const std::string expires = read_manifest(manifest_)["expires"];
    if (step.expires) {
      EXPECT_EQ(expires, *step.expires);
    } else {
      EXPECT_GE(expires, earliest);
      EXPECT_LE(expires, in_30_days());
    }
    EXPECT_EQ(signed_run.out, "Signed " + manifest_.string() + " as sequence " +
                                  std::to_string(step.sequence) + ", expiring " + expires +
                                  "; signature in " + manifest_.string() + ".sig\n");
    EXPECT_EQ(read_manifest(manifest_)["sequence"], step.sequence);
    const auto verified = verify(public_key_);
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_EQ(verified.out, "Signature OK: sequence " + std::to_string(step.sequence) + ", expires " +
                                expires + "\n" + ok_line());
  }
  // Everything else in the manifest stays, in its order, with the new members at the end.
  const auto signed_manifest = read_manifest(manifest_);
  std::vector<std::string> members;
  for (const auto& [name, value] : signed_manifest.items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"releases", "sequence", "expires"}));
}

TEST_F(ReleaseSigning, SeveralKeysSignALineEachAndAPastExpiryIsWarnedAbout) {
  const fs::path second = dir_ / "second.pem";
  const std::string second_public = release({"keygen", "--out", second.string()}).out.substr(0, 44);
  const auto signed_run = release({"sign", manifest_.string(), "--key", key_.string(), "--key",
                                   second.string(), "--expires", "2020-01-01T00:00:00Z"});
  ASSERT_EQ(signed_run.status, 0) << signed_run.err;
  EXPECT_EQ(signed_run.err,
            "brackwen-release: warning: the expiry 2020-01-01T00:00:00Z has passed; launchers will "
            "refuse this manifest\n");
  const std::string signatures = read_file(manifest_.string() + ".sig");
  EXPECT_EQ(std::count(signatures.begin(), signatures.end(), '\n'), 2);
  for (const std::string& key : {public_key_, second_public}) {
    SCOPED_TRACE(key);
    const auto verified = verify(key);
    EXPECT_EQ(verified.out.rfind("Unverified manifest: sequence 1, expires 2020-01-01T00:00:00Z\n"
                                 "problem: Manifest expired at 2020-01-01T00:00:00Z.\n",
                                 0),
              0u)
        << verified.out;
  }
}

TEST_F(ReleaseSigning, VerifyReportsWhatTheLauncherWouldRefuse) {
  const std::string other_key = release({"keygen", "--out", (dir_ / "other.pem").string()}).out;
  const std::string sig = manifest_.string() + ".sig";
  const struct {
    const char* name;
    std::vector<std::string> sign_options;
    std::function<void()> alter;
    std::string public_key;
    std::string claims;
    std::string problem;
  } cases[] = {
      {"another key", {}, [] {}, other_key.substr(0, 44), "sequence 1, expires 2099-01-31T00:00:00Z",
       "Manifest signature does not verify under the public key."},
      {"manifest changed after signing", {}, [&] { write_file(manifest_, read_file(manifest_) + " "); },
       public_key_, "sequence 2, expires 2099-01-31T00:00:00Z",
       "Manifest signature does not verify under the public key."},
      {"signature file missing", {}, [&] { fs::remove(sig); }, public_key_,
       "sequence 3, expires 2099-01-31T00:00:00Z",
       "Could not read signature file " + sig + ": No such file or directory"},
      {"expired", {"--expires", "2020-01-01T00:00:00Z"}, [] {}, public_key_,
       "sequence 4, expires 2020-01-01T00:00:00Z", "Manifest expired at 2020-01-01T00:00:00Z."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"sign", manifest_.string(), "--key", key_.string(),
                                          "--expires", "2099-01-31T00:00:00Z"};
    arguments.insert(arguments.end(), c.sign_options.begin(), c.sign_options.end());
    ASSERT_EQ(release(arguments).status, 0);
    c.alter();
    const auto verified = verify(c.public_key);
    EXPECT_EQ(verified.status, 1);
    EXPECT_EQ(verified.out, "Unverified manifest: " + c.claims + "\nproblem: " + c.problem +
                                "\n1 problem found in release 1.0 (" +
                                (dir_ / "publish/releases/brackwen-1.0.zip").string() + ")\n");
  }
}

TEST_F(ReleaseSigning, RefusesBadInput) {
  const std::string manifest = manifest_.string();
  const std::string key = key_.string();
  write_file(dir_ / "not-a-key.pem", "hello");
  write_file(dir_ / "last.json", R"({"releases": [], "sequence": 18446744073709551615})");
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string message;
  } cases[] = {
      {{"keygen"}, 2, "keygen needs --out"},
      {{"keygen", "--out", (dir_ / "missing/dir/k.pem").string()}, 1,
       "Could not write signing key " + (dir_ / "missing/dir/k.pem").string() + ": No such file or directory"},
      {{"sign", manifest}, 2, "sign needs --key"},
      {{"sign", "--key", key}, 2, "sign needs one MANIFEST"},
      {{"sign", manifest, "--key", key, "--sequence", "-1"}, 2, "--sequence must be a non-negative integer"},
      {{"sign", manifest, "--key", key, "--sequence", "1x"}, 2, "--sequence must be a non-negative integer"},
      {{"sign", manifest, "--key", key, "--expires", "2027-01-31T00:00:00+01:00"}, 1,
       "Expiry is not an RFC 3339 UTC time such as 2027-01-31T00:00:00Z: 2027-01-31T00:00:00+01:00"},
      {{"sign", manifest, "--key", (dir_ / "not-a-key.pem").string()}, 1, "Could not read signing key: "},
      {{"sign", (dir_ / "none.json").string(), "--key", key}, 1,
       "Could not read launcher manifest: No such file or directory"},
      {{"sign", (dir_ / "last.json").string(), "--key", key}, 1,
       "Manifest sequence is already the largest there is; it cannot be raised."},
      {{"verify", manifest, "--public-key", "AAAA"}, 1,
       "Could not read public key: not the base64 text of a 32-byte Ed25519 public key"},
  };
  const std::string before = read_file(manifest_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto run = release(c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err.rfind("brackwen-release: " + c.message, 0), 0u) << run.err;
  }
  EXPECT_EQ(read_file(manifest_), before);
  EXPECT_FALSE(fs::exists(manifest_.string() + ".sig"));
}

}  // namespace
}  // namespace brackwen::release
