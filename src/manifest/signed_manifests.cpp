#include "manifest/signed_manifests.h"

#include <chrono>
#include <limits>
#include <system_error>

#include "core/json_text.h"
#include "core/notes.h"
#include "core/text.h"
#include "manifest/manifest_freshness.h"
#include "manifest/remembered_keys.h"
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
  fs::path keys;
};

Result<SignedFiles> signed_files() {
  BRACKWEN_TRY_ASSIGN(cache_path, store::manifest_cache_path());
  const fs::path directory = cache_path.parent_path();
  return SignedFiles{directory / "manifest.remote.signed.json",
                     directory / "manifest.remote.signed.json.sig",
                     directory / "manifest.remote.signed.url",
                     directory / "manifest.sequence",
                     directory / "manifest.keys.json"};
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

nlohmann::json product_name_of(const nlohmann::json& document) {
  if (!document.is_object()) return nullptr;
  const auto found = document.find("productName");
  return found == document.end() ? nlohmann::json() : *found;
}

// The sequence of the kept copy when `trusted` signed it: the highest one this install accepted,
// since every accepted document is kept and none below the remembered one is accepted.
std::optional<std::uint64_t> kept_sequence(const SignedFiles& files, const TrustedKeys& trusted) {
  const auto body = platform::read_file_bytes(files.body);
  const auto signatures = platform::read_file_bytes(files.signatures);
  if (!body || !signatures || signature_problem(*body, *signatures, trusted)) return std::nullopt;
  const auto document = parse_json_text(to_valid_utf8(*body));
  if (!document) return std::nullopt;
  const auto freshness = read_manifest_freshness(*document);
  return freshness ? freshness->sequence : std::nullopt;
}

Status set_remembered_sequence(const fs::path& path, std::optional<std::uint64_t> sequence) {
  if (sequence) return write_remembered_sequence(path, *sequence);
  std::error_code error;
  fs::remove(path, error);
  if (error) return fail("Could not remember manifest sequence: " + error.message());
  return {};
}

}  // namespace

ManifestTrust::ManifestTrust(TrustedKeys trusted, nlohmann::json product_name,
                             std::optional<std::uint64_t> remembered)
    : trusted_(std::move(trusted)), product_name_(std::move(product_name)), remembered_(remembered) {}

Result<std::optional<ManifestTrust>> ManifestTrust::open(TrustedKeys shipped,
                                                         nlohmann::json product_name) {
  BRACKWEN_TRY_ASSIGN(files, signed_files());
  auto rotated = read_remembered_keys(files.keys);
  if (!rotated) {
    write_note(rotated.error());
    return std::optional<ManifestTrust>();
  }
  // A shipped manifest with a higher keys version is the studio's newer word on its keys.
  TrustedKeys trusted = *rotated && (*rotated)->version >= shipped.version ? std::move(**rotated)
                                                                           : std::move(shipped);
  auto remembered = read_remembered_sequence(files.sequence);
  if (!remembered) {
    write_note(remembered.error());
    if (auto recreated = set_remembered_sequence(files.sequence, kept_sequence(files, trusted));
        !recreated) {
      write_note(recreated.error());
    }
    return std::optional<ManifestTrust>();
  }
  if (!*remembered) {
    // A lost sequence file must not reopen the door to older documents while the kept copy
    // still says how far this install had come.
    if (const auto kept = kept_sequence(files, trusted)) {
      if (auto recreated = write_remembered_sequence(files.sequence, *kept); !recreated) {
        write_note(recreated.error());
      }
      *remembered = kept;
    }
  }
  return std::optional<ManifestTrust>(
      ManifestTrust(std::move(trusted), std::move(product_name), *remembered));
}

tl::expected<AdmittedManifest, std::string> ManifestTrust::admit(ReceivedManifest received,
                                                                 nlohmann::json document) const {
  auto freshness = read_manifest_freshness(document);
  if (!freshness) return tl::unexpected(freshness.error());
  // A key the studio also signs another product's manifests with must not cross over.
  if (product_name_of(document) != product_name_) {
    return tl::unexpected(std::string("wrong product"));
  }

  std::optional<TrustedKeys> rotation;
  if (const auto version = document.find("manifestKeysVersion");
      version != document.end() && !version->is_null()) {
    auto offered = parse_trusted_keys(document);
    if (!offered) return tl::unexpected(std::string("invalid keys"));
    const bool next = trusted_.version != std::numeric_limits<std::uint64_t>::max() &&
                      offered->version == trusted_.version + 1;
    if (next) {
      // Both sets must vouch for the change: the old one that the player trusts, and the new one,
      // so that a typo in the new keys cannot lock every launcher out.
      if (offered->keys.empty()) return tl::unexpected(std::string("invalid keys"));
      if (auto problem = signature_problem(received.body, received.signatures, *offered)) {
        return tl::unexpected(*problem);
      }
      rotation = std::move(*offered);
    } else if (offered->version > trusted_.version) {
      return tl::unexpected(std::string("unknown keys version"));
    }
  }
  // A rotation is the studio's way back from a sequence pinned by a leaked key, so it may go
  // below the remembered one.
  const auto floor = rotation ? std::nullopt : remembered_;
  if (auto problem = freshness_problem(*freshness, floor, std::chrono::system_clock::now())) {
    return tl::unexpected(*problem);
  }
  return AdmittedManifest{std::move(received), std::move(document), freshness->sequence,
                          std::move(rotation)};
}

std::optional<AdmittedManifest> ManifestTrust::admit_remote(std::string_view url, std::string body,
                                                            const net::HttpClientOptions& http) const {
  auto location = signature_url(url);
  auto signatures =
      location ? net::fetch_document_bytes(*location, http, kMaxSignatureFileBytes) : location;
  if (!signatures) {
    note_remote_refusal(kBadSignature, url);
    return std::nullopt;
  }
  // Checked before parsing, so that only the studio's bytes ever reach the reader.
  if (auto problem = signature_problem(body, *signatures, trusted_)) {
    note_remote_refusal(*problem, url);
    return std::nullopt;
  }
  auto document = parse_json_text(to_valid_utf8(body));
  if (!document) return std::nullopt;
  auto admitted = admit({std::string(url), std::move(body), std::move(*signatures)},
                        std::move(*document));
  if (!admitted) {
    note_remote_refusal(admitted.error(), url);
    return std::nullopt;
  }
  return std::move(*admitted);
}

Status ManifestTrust::remember(const AdmittedManifest& admitted) {
  BRACKWEN_TRY_ASSIGN(files, signed_files());
  if (admitted.rotation) {
    // The sequence goes first: a rotation cut short before its keys are written is simply
    // accepted again, while new keys beside the old pinned sequence would refuse it as rolled back.
    BRACKWEN_TRY(set_remembered_sequence(files.sequence, admitted.sequence));
    BRACKWEN_TRY(write_remembered_keys(files.keys, *admitted.rotation));
    trusted_ = *admitted.rotation;
    remembered_ = admitted.sequence;
    return {};
  }
  if (!admitted.sequence || (remembered_ && *remembered_ >= *admitted.sequence)) return {};
  BRACKWEN_TRY(write_remembered_sequence(files.sequence, *admitted.sequence));
  remembered_ = admitted.sequence;
  return {};
}

Status ManifestTrust::keep(const AdmittedManifest& admitted) {
  BRACKWEN_TRY_ASSIGN(files, signed_files());
  const ReceivedManifest& received = admitted.received;
  // The body goes last, so a keep cut short leaves old bytes under new signatures, which the next
  // load refuses, and never new bytes beside the old manifest's URL.
  BRACKWEN_TRY(write_kept_file(files.signatures, received.signatures));
  BRACKWEN_TRY(write_kept_file(files.url, received.url));
  BRACKWEN_TRY(write_kept_file(files.body, received.body));
  return remember(admitted);
}

Result<std::optional<CachedSignedManifest>> ManifestTrust::load_cached() {
  BRACKWEN_TRY_ASSIGN(files, signed_files());
  if (!platform::is_regular_file(files.body)) return std::optional<CachedSignedManifest>();
  auto body = platform::read_file_bytes(files.body);
  auto signatures = platform::read_file_bytes(files.signatures);
  auto url = platform::read_file_bytes(files.url);
  if (!body) return fail("Could not read cached remote manifest: " + body.error());
  if (!signatures || !url) {
    note_cached_refusal(kBadSignature, files.body);
    return std::optional<CachedSignedManifest>();
  }
  if (auto problem = signature_problem(*body, *signatures, trusted_)) {
    note_cached_refusal(*problem, files.body);
    return std::optional<CachedSignedManifest>();
  }
  auto document = parse_json_text(to_valid_utf8(*body));
  if (!document) return fail("Could not parse cached remote manifest: " + document.error());
  auto admitted =
      admit({*url, std::move(*body), std::move(*signatures)}, std::move(*document));
  if (!admitted) {
    note_cached_refusal(admitted.error(), files.body);
    return std::optional<CachedSignedManifest>();
  }
  // A rotation kept before its keys were written is finished now.
  if (auto remembered = remember(*admitted); !remembered) write_note(remembered.error());
  return std::optional<CachedSignedManifest>(
      CachedSignedManifest{std::move(*url), std::move(admitted->document)});
}

}  // namespace brackwen::manifest
