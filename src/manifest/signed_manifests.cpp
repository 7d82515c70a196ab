#include "manifest/signed_manifests.h"

#include "core/json_text.h"
#include "core/notes.h"
#include "core/text.h"
#include "manifest/manifest_freshness.h"
#include "manifest/remembered_sequence.h"
#include "platform/files.h"
#include "store/paths.h"

namespace brackwen::manifest {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBadSignature = "bad signature";

// The files of signed mode lie beside the manifest cache file; the cache file itself holds the
// document with its package URLs made absolute, which no signature covers.
struct SignedFiles {
  fs::path body;
  fs::path signatures;
  fs::path url;
  fs::path sequence;
};

Result<SignedFiles> signed_files() {
  BRACKWEN_TRY_ASSIGN(cache_path, store::manifest_cache_path());
  const fs::path directory = cache_path.parent_path();
  return SignedFiles{directory / "manifest.remote.signed.json",
                     directory / "manifest.remote.signed.json.sig",
                     directory / "manifest.remote.signed.url",
                     directory / "manifest.sequence"};
}

void note_refusal(std::string_view what, std::string_view reason, std::string_view where) {
  write_note(std::string(what) + " refused (" + std::string(reason) + "): " + std::string(where));
}

void note_remote_refusal(std::string_view reason, std::string_view url) {
  note_refusal("Remote launcher manifest", reason, url);
}

void note_cached_refusal(std::string_view reason, const fs::path& body_path) {
  note_refusal("Cached remote manifest", reason, store::path_display_text(body_path));
}

Status write_kept_file(const fs::path& path, std::string_view bytes) {
  if (auto written = platform::replace_file_contents(path, bytes); !written) {
    return fail("Could not write manifest cache: " + written.error());
  }
  return {};
}

}  // namespace

ManifestTrust::ManifestTrust(std::vector<ManifestKey> keys) : keys_(std::move(keys)) {}

std::optional<std::string> ManifestTrust::fetch_verified_signatures(
    std::string_view url, std::string_view body, const net::HttpClientOptions& http) const {
  auto location = signature_url(url);
  auto signatures =
      location ? net::fetch_document_bytes(*location, http, kMaxSignatureFileBytes) : location;
  if (!signatures || !signature_file_verifies(body, *signatures, keys_)) {
    note_remote_refusal(kBadSignature, url);
    return std::nullopt;
  }
  return std::move(*signatures);
}

Result<std::optional<std::string>> ManifestTrust::refusal_of(const nlohmann::json& document) {
  auto freshness = read_manifest_freshness(document);
  if (!freshness) return std::optional<std::string>(freshness.error());
  if (!remembered_) {
    BRACKWEN_TRY_ASSIGN(files, signed_files());
    BRACKWEN_TRY_ASSIGN(remembered, read_remembered_sequence(files.sequence));
    remembered_ = remembered;
  }
  return freshness_problem(*freshness, *remembered_, std::chrono::system_clock::now());
}

Result<bool> ManifestTrust::admits_remote(std::string_view url, const nlohmann::json& document) {
  BRACKWEN_TRY_ASSIGN(refusal, refusal_of(document));
  if (refusal) note_remote_refusal(*refusal, url);
  return !refusal;
}

Status ManifestTrust::keep(const ReceivedManifest& received, const nlohmann::json& document) {
  BRACKWEN_TRY_ASSIGN(files, signed_files());
  // The body goes last, so a keep cut short leaves old bytes under new signatures, which the next
  // load refuses, and never new bytes beside the old manifest's URL.
  BRACKWEN_TRY(write_kept_file(files.signatures, received.signatures));
  BRACKWEN_TRY(write_kept_file(files.url, received.url));
  BRACKWEN_TRY(write_kept_file(files.body, received.body));
  // Admission already read the sequence, so it is valid; only a higher one needs writing.
  const auto freshness = read_manifest_freshness(document);
  if (!freshness || !freshness->sequence) return {};
  if (remembered_ && *remembered_ && **remembered_ >= *freshness->sequence) return {};
  BRACKWEN_TRY(write_remembered_sequence(files.sequence, *freshness->sequence));
  remembered_ = freshness->sequence;
  return {};
}

Result<std::optional<CachedSignedManifest>> ManifestTrust::load_cached() {
  BRACKWEN_TRY_ASSIGN(files, signed_files());
  if (!platform::is_regular_file(files.body)) return std::optional<CachedSignedManifest>();
  const auto body = platform::read_file_bytes(files.body);
  const auto signatures = platform::read_file_bytes(files.signatures);
  const auto url = platform::read_file_bytes(files.url);
  if (!body) return fail("Could not read cached remote manifest: " + body.error());
  if (!signatures || !url || !signature_file_verifies(*body, *signatures, keys_)) {
    note_cached_refusal(kBadSignature, files.body);
    return std::optional<CachedSignedManifest>();
  }
  auto document = parse_json_text(to_valid_utf8(*body));
  if (!document) return fail("Could not parse cached remote manifest: " + document.error());
  BRACKWEN_TRY_ASSIGN(refusal, refusal_of(*document));
  if (refusal) {
    note_cached_refusal(*refusal, files.body);
    return std::optional<CachedSignedManifest>();
  }
  return std::optional<CachedSignedManifest>(CachedSignedManifest{*url, std::move(*document)});
}

}  // namespace brackwen::manifest
