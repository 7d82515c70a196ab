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

// A signed document that passed every check, and the key set it rotates to when it carries one.
struct AdmittedManifest {
  ReceivedManifest received;
  nlohmann::json document;
  std::optional<std::uint64_t> sequence;
  std::optional<TrustedKeys> rotation;
};

// A cached signed manifest that verified again, with the URL it was fetched from.
struct CachedSignedManifest {
  std::string url;
  nlohmann::json document;
};

// The checks of signed mode, on when the local manifest lists keys: a remote or cached manifest
// counts only when the trusted keys (the shipped ones, or those of a later signed rotation) signed
// its exact bytes up to their threshold, it names the shipped manifest's product, its sequence is
// not below the highest accepted so far, and it names an expiry that has not passed. Every
// refusal is noted on standard error, one line each.
class ManifestTrust {
 public:
  // Signed mode with the shipped key set and product name (null when the shipped manifest names
  // none), and what earlier resolutions remembered: a rotated key set, the highest sequence (taken
  // from the kept copy when its file is gone). Fails when the install root cannot be determined;
  // nullopt, noted, when the remembered files cannot be read: signed documents are then left
  // aside for this resolution, and a sequence file is recreated from the kept copy for the next.
  static Result<std::optional<ManifestTrust>> open(TrustedKeys shipped, nlohmann::json product_name);

  // Fetches the signature file of the manifest `body` fetched from `url` and checks both; the
  // admitted document, or nullopt when it is refused (noted) or is not JSON (passed over quietly,
  // like an unsigned document that is not).
  std::optional<AdmittedManifest> admit_remote(std::string_view url, std::string body,
                                               const net::HttpClientOptions& http) const;

  // Keeps the admitted manifest beside the manifest cache file, then remembers its sequence and
  // the key set it rotates to. Fails with "Could not write manifest cache: ", "Could not remember
  // manifest sequence: " or "Could not remember manifest keys: " + the system's error text.
  Status keep(const AdmittedManifest& admitted);

  // The manifest kept beside the cache file, when it passes the checks again; nullopt when none
  // is kept or it is refused (with a note). Fails when the kept bytes cannot be read or parsed.
  Result<std::optional<CachedSignedManifest>> load_cached();

 private:
  ManifestTrust(TrustedKeys trusted, nlohmann::json product_name,
                std::optional<std::uint64_t> remembered);

  // The document parsed from signed bytes, or the reason it must not be used ("wrong product",
  // "rolled back", "no expiry"...).
  tl::expected<AdmittedManifest, std::string> admit(ReceivedManifest received,
                                                    nlohmann::json document) const;
  // Remembers the sequence and rotated keys of an admitted document.
  Status remember(const AdmittedManifest& admitted);

  TrustedKeys trusted_;
  nlohmann::json product_name_;
  std::optional<std::uint64_t> remembered_;
};

}  // namespace brackwen::manifest
