#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "manifest/manifest_signature.h"
#include "net/http_client.h"

namespace brackwen::manifest {

// A remote manifest as it arrived: its URL, its exact bytes and its signature file.
struct ReceivedManifest {
  std::string url;
  std::string body;
  std::string signatures;
};

// A cached signed manifest that verified again, with the URL it was fetched from.
struct CachedSignedManifest {
  std::string url;
  nlohmann::json document;
};

// The checks of signed mode, on when the local manifest lists keys: a remote or cached manifest
// counts only when a trusted key signed its exact bytes, its sequence is not below the highest
// accepted so far and it has not expired. Every refusal is noted on standard error, one line each.
class ManifestTrust {
 public:
  explicit ManifestTrust(std::vector<ManifestKey> keys);

  // Fetches the signature file of the manifest at `url` and gives it when a line verifies `body`;
  // nullopt, noted as a bad signature, when the file cannot be fetched or no line verifies.
  std::optional<std::string> fetch_verified_signatures(std::string_view url, std::string_view body,
                                                       const net::HttpClientOptions& http) const;

  // True when the signed document fetched from `url` is neither rolled back nor expired, false
  // with a note otherwise. Fails when the install root or the remembered sequence cannot be read.
  Result<bool> admits_remote(std::string_view url, const nlohmann::json& document);

  // Keeps the received manifest beside the manifest cache file, then remembers its sequence.
  // Fails with "Could not write manifest cache: " or "Could not remember manifest sequence: " +
  // the system's error text.
  Status keep(const ReceivedManifest& received, const nlohmann::json& document);

  // The manifest kept beside the cache file, when it verifies again and is neither rolled back
  // nor expired; nullopt when none is kept or it is refused (with a note). Fails when the install
  // root or the remembered sequence cannot be read, or the kept bytes cannot.
  Result<std::optional<CachedSignedManifest>> load_cached();

 private:
  // Why the document must not be used ("rolled back", "invalid expiry"...), or nullopt.
  Result<std::optional<std::string>> refusal_of(const nlohmann::json& document);

  std::vector<ManifestKey> keys_;
  // Read once per resolution, on first need.
  std::optional<std::optional<std::uint64_t>> remembered_;
};

}  // namespace brackwen::manifest
