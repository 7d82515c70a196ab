// Measures what signed mode adds to one remote manifest, in processor time (the machine is
// shared, so wall time says little): finding the signature URL, checking the signature file
// against the body under the trusted keys, and reading the sequence and expiry.
//   signature_bench [MANIFEST_BYTES] [ROUNDS]
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include "manifest/manifest_freshness.h"
#include "manifest/manifest_signature.h"
#include "manifest/manifest_signing.h"

using namespace brackwen::manifest;

namespace {

double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// A manifest of about `size` bytes: one release whose file list makes up the bulk.
std::string manifest_text(std::size_t size) {
  nlohmann::json files = nlohmann::json::array();
  nlohmann::json document = {{"sequence", 12}, {"expires", "2099-01-01T00:00:00Z"}};
  while (files.dump().size() < size) {
    files.push_back({{"path", "data/file-" + std::to_string(files.size()) + ".pak"},
                     {"size", 123456},
                     {"sha256", std::string(64, 'a')}});
  }
  document["releases"] = {{{"version", "1.0"}, {"package", {{"files", files}}}}};
  return document.dump(2);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t size = argc > 1 ? std::stoul(argv[1]) : 64 * 1024;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 2000;
  auto key = ManifestSigningKey::generate();
  if (!key) return std::fprintf(stderr, "%s\n", key.error().c_str()), 1;
  const std::string body = manifest_text(size);
  const std::string signatures = *key->sign(body) + "\n";
  const std::vector<ManifestKey> keys = {*parse_manifest_key(key->public_key_base64())};
  const auto document = nlohmann::json::parse(body);

  int accepted = 0;
  const double start = cpu_seconds();
  for (int i = 0; i < rounds; ++i) {
    const bool url = signature_url("https://play.example/launcher/manifest.json").has_value();
    const bool verified = signature_file_verifies(body, signatures, keys);
    const auto freshness = read_manifest_freshness(document);
    const bool fresh = freshness && !freshness_problem(*freshness, 11, std::chrono::system_clock::now());
    accepted += url && verified && fresh;
  }
  const double per_round = (cpu_seconds() - start) / rounds;
  std::printf("%zu-byte manifest, %d rounds, %d accepted: %.1f microseconds each\n", body.size(), rounds,
              accepted, per_round * 1e6);
  return accepted == rounds ? 0 : 1;
}
