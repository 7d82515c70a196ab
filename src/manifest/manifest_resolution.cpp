/*
 * Decides which launcher manifest is in effect and returns it parsed. load_launcher_manifest
 * starts from a local file, since that document supplies remote URLs and the signing keys; unless
 * offline, it then tries the remote URLs in order, the cached copy next, and falls back to the
 * local document itself. The optional ManifestTrust passed to load_remote_manifest and
 * load_cached_manifest selects the mode: empty means unsigned, set means that only documents it
 * accepts count. A successful fetch writes the cache that a later run can read, so package URLs
 * are made absolute before the document is stored.
 */
#include "manifest/manifest_resolution.h"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "core/json_text.h"
#include "core/notes.h"
#include "core/text.h"
#include "manifest/signed_manifests.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "store/paths.h"
#include "url/url.h"

namespace brackwen::manifest {
namespace {

constexpr const char* kManifestFileName = "manifest.local.json";
constexpr const char* kManifestVariable = "BRACKWEN_LAUNCHER_MANIFEST";
constexpr const char* kOfflineVariable = "BRACKWEN_LAUNCHER_OFFLINE";
constexpr const char* kRemoteVariable = "BRACKWEN_LAUNCHER_REMOTE_MANIFEST";

constexpr std::string_view kLocalLabel = "launcher manifest";
constexpr std::string_view kRemoteLabel = "remote launcher manifest";
constexpr std::string_view kCachedLabel = "cached remote manifest";

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";


// The file's bytes when they are UTF-8 text, or the reason they are not usable.
Result<std::string> read_text_file(const std::filesystem::path& path) {
  BRACKWEN_TRY_ASSIGN(bytes, platform::read_file_bytes(path));
  if (!is_valid_utf8(bytes)) return fail(kNotUtf8);
  return bytes;
}

void add_string_elements(std::vector<std::string>& urls, const nlohmann::json& document,
                         const char* member) {
  const auto found = document.find(member);
  if (found == document.end() || !found->is_array()) return;
  for (const auto& element : *found) {
    if (element.is_string()) add_remote_manifest_url(urls, element.get_ref<const std::string&>());
  }
}

// Signed mode, whether or not the keys are well formed: those that are not fail the resolution
// once it needs them.
bool lists_manifest_keys(const nlohmann::json& local_document) {
  if (!local_document.is_object()) return false;
  const auto keys = local_document.find("manifestKeys");
  return keys != local_document.end() && keys->is_array() && !keys->empty();
}

bool launcher_offline() {
  const auto value = platform::environment_text(kOfflineVariable);
  return value && is_offline_value(*value);
}

// The client options for one remote URL: the manifest and its signature file share one deadline,
// so a slow server holds the resolution for at most `per_url_limit` before the next URL is tried.
net::HttpClientOptions options_for_one_url(const ManifestLookup& lookup) {
  net::HttpClientOptions http = lookup.http;
  // The limit starts anew for each URL, and a deadline the caller set still wins when it is
  // earlier: with 60 seconds per URL and 20 seconds left overall, this URL gets 20.
  const auto deadline = std::chrono::steady_clock::now() + lookup.per_url_limit;
  http.deadline = http.deadline ? std::min(*http.deadline, deadline) : deadline;
  return http;
}

// The first remote document that answers, already cached; nullopt when no URL answered. With
// `trust` (signed mode) a document also has to pass its checks.
Result<std::optional<LoadedManifest>> load_remote_manifest(const std::vector<std::string>& urls,
                                                           const ManifestLookup& lookup,
                                                           std::optional<ManifestTrust>& trust) {
  for (const auto& manifest_url : urls) {
    // A URL that fails is passed over without a trace: the next one, the cache or the local
    // document still gives the launcher something to show.
    if (!net::is_http_url(manifest_url)) continue;
    const net::HttpClientOptions http = options_for_one_url(lookup);
    auto body = net::fetch_document_bytes(manifest_url, http);
    if (!body) continue;
    std::optional<AdmittedManifest> admitted;
    std::optional<nlohmann::json> document;
    if (trust) {
      // admit_remote gets the bytes as received, not passed through to_valid_utf8 as below,
      // because a signature holds for exact bytes. It also gets the same options, and so what is
      // left of the deadline already running.
      admitted = trust->admit_remote(manifest_url, std::move(*body), http);
      if (!admitted) continue;
      // A copy, not a move: resolve_package_urls rewrites document below, while keep still needs
      // admitted as it was.
      document = admitted->document;
    } else {
      auto parsed = parse_manifest_text(to_valid_utf8(*body), kRemoteLabel);
      if (!parsed) continue;
      document = std::move(*parsed);
    }
    // Has to come before the cache is written: the unsigned branch of load_cached_manifest has no
    // record of the URL the document came from, so it could not resolve a relative reference on a
    // later run.
    resolve_package_urls(*document, manifest_url);
    BRACKWEN_TRY_ASSIGN(cache_path, store::manifest_cache_path());
    // The fetched document is good whether or not it can be kept: a full or read-only disk must
    // not stop the player from seeing news or starting the installed game.
    if (auto cached = write_manifest_cache(cache_path, *document); !cached) {
      write_note(cached.error());
    }
    if (admitted) {
      if (auto kept = trust->keep(*admitted); !kept) write_note(kept.error());
    }
    BRACKWEN_TRY_ASSIGN(loaded, parse_launcher_manifest(std::move(*document), cache_path));
    return std::optional<LoadedManifest>(std::move(loaded));
  }
  return std::optional<LoadedManifest>();
}

Result<std::optional<LoadedManifest>> load_cached_manifest(std::optional<ManifestTrust>& trust) {
  BRACKWEN_TRY_ASSIGN(cache_path, store::manifest_cache_path());
  if (trust) {
    // The cache file's own text is not signed; only the kept bytes that verify again count.
    BRACKWEN_TRY_ASSIGN(kept, trust->load_cached());
    if (!kept) return std::optional<LoadedManifest>();
    // The kept document can still hold relative package URLs, so they are resolved on each load,
    // against the URL kept with it.
    resolve_package_urls(kept->document, kept->url);
    BRACKWEN_TRY_ASSIGN(loaded, parse_launcher_manifest(std::move(kept->document), cache_path));
    return std::optional<LoadedManifest>(std::move(loaded));
  }
  // No cache file is the normal state before the first successful fetch, not an error; the caller
  // goes on to the local document.
  if (!platform::is_regular_file(cache_path)) return std::optional<LoadedManifest>();
  auto text = read_text_file(cache_path);
  if (!text) return fail("Could not read cached remote manifest: " + text.error());
  BRACKWEN_TRY_ASSIGN(document, parse_manifest_text(*text, kCachedLabel));
  BRACKWEN_TRY_ASSIGN(loaded, parse_launcher_manifest(std::move(document), cache_path));
  return std::optional<LoadedManifest>(std::move(loaded));
}

// Copies the tree member by member. nlohmann::json iterates an object in key order and
// ordered_json keeps the order of insertion, so {"b":1,"a":2} comes out with "a" first. The
// recursion goes as deep as the document is nested.
nlohmann::ordered_json to_ordered(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      auto object = nlohmann::ordered_json::object();
      for (auto member = value.begin(); member != value.end(); ++member) {
        object[member.key()] = to_ordered(member.value());
      }
      return object;
    }
    case nlohmann::json::value_t::array: {
      auto array = nlohmann::ordered_json::array();
      for (const auto& element : value) array.push_back(to_ordered(element));
      return array;
    }
    case nlohmann::json::value_t::string:
      return value.get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean:
      return value.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return value.get<std::int64_t>();
    // Kept apart from the signed case so that values above the signed 64-bit maximum come through
    // exactly.
    case nlohmann::json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case nlohmann::json::value_t::number_float:
      return value.get<double>();
    default:
      return nullptr;
  }
}

}  // namespace

std::vector<std::filesystem::path> manifest_search_directories() {
  std::vector<std::filesystem::path> directories;
  // The manifest that ships with the launcher decides whether signed mode is on, so a file in
  // whatever directory the launcher was started from must not win over it; the working directory
  // only serves development trees, where nothing lies beside the program.
  if (auto directory = platform::executable_directory()) directories.push_back(*directory);
  if (auto directory = platform::resource_directory()) directories.push_back(*directory);
  if (auto directory = platform::current_directory()) directories.push_back(*directory);
  return directories;
}

std::vector<std::filesystem::path> local_manifest_candidates(const std::filesystem::path& directory) {
  using store::join_path;
  // The order is the priority: the directory itself and the folders below it come before its
  // parent. For /opt/x/bin the last two places lie under /opt/x/bin/.., that is, beside the
  // program's folder.
  return {
      join_path(directory, kManifestFileName),
      join_path(join_path(directory, "launcher"), kManifestFileName),
      join_path(join_path(join_path(directory, "resources"), "launcher"), kManifestFileName),
      join_path(join_path(directory, ".."), kManifestFileName),
      join_path(join_path(join_path(directory, ".."), "launcher"), kManifestFileName),
  };
}

std::optional<std::filesystem::path> find_local_manifest(
    const std::vector<std::filesystem::path>& search_directories) {
  // A variable that names something other than a regular file is passed over silently, and the
  // search goes on as if it were unset.
  if (auto named = platform::environment_text(kManifestVariable)) {
    auto file = platform::path_from_utf8(*named);
    if (platform::is_regular_file(file)) return file;
  }
  // The five places under one directory are tried before the next directory, so a manifest in the
  // parent of the first directory wins over one directly in the second.
  for (const auto& directory : search_directories) {
    for (auto& candidate : local_manifest_candidates(directory)) {
      if (platform::is_regular_file(candidate)) return std::move(candidate);
    }
  }
  return std::nullopt;
}

bool is_offline_value(std::string_view value) {
  if (value == "1") return true;
  // Keeps value[i] in range below and refuses longer text, including "true" with a space around
  // it.
  if (value.size() != 4) return false;
  constexpr std::string_view kTrue = "true";
  for (size_t i = 0; i < kTrue.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

Result<nlohmann::json> parse_manifest_text(std::string_view text, std::string_view label) {
  auto document = parse_json_text(text);
  if (!document) {
    return fail("Could not parse " + std::string(label) + ": " + document.error());
  }
  return std::move(*document);
}

void add_remote_manifest_url(std::vector<std::string>& urls, std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.empty()) return;
  // The comparison is exact, so the same address with and without a final slash gives two entries.
  // A repeated one keeps its first, higher place.
  if (std::find(urls.begin(), urls.end(), trimmed) != urls.end()) return;
  urls.emplace_back(trimmed);
}

// The list's order is the order of trial in load_remote_manifest: the environment's URLs go before
// those of the local document and add to them rather than replace them.
std::vector<std::string> remote_manifest_urls(const std::optional<std::string>& environment_value,
                                              const nlohmann::json& local_document) {
  std::vector<std::string> urls;
  if (environment_value) {
    std::string_view rest = *environment_value;
    for (;;) {
      // For "a;,b" the pieces are "a", "" and "b", and the empty one is dropped by
      // add_remote_manifest_url. At the last piece separator is npos, and substr then takes all
      // that is left.
      const size_t separator = rest.find_first_of(";,");
      add_remote_manifest_url(urls, rest.substr(0, separator));
      if (separator == std::string_view::npos) break;
      rest.remove_prefix(separator + 1);
    }
  }
  if (local_document.is_object()) {
    const auto single = local_document.find("remoteManifestUrl");
    if (single != local_document.end() && single->is_string()) {
      add_remote_manifest_url(urls, single->get_ref<const std::string&>());
    }
    add_string_elements(urls, local_document, "remoteManifestUrls");
    add_string_elements(urls, local_document, "remoteManifestFallbackUrls");
  }
  return urls;
}

// Edits the document in place and skips a release that lacks a part or has one of the wrong type,
// while the others are still handled. With the document at /m/launcher.json, "pkg/a.zip" becomes
// /m/pkg/a.zip on the same host.
void resolve_package_urls(nlohmann::json& document, std::string_view manifest_url) {
  if (!document.is_object()) return;
  const auto releases = document.find("releases");
  if (releases == document.end() || !releases->is_array()) return;
  for (auto& release : *releases) {
    if (!release.is_object()) continue;
    const auto package = release.find("package");
    if (package == release.end() || !package->is_object()) continue;
    const auto reference = package->find("url");
    if (reference == package->end() || !reference->is_string()) continue;
    auto resolved =
        url::resolve_url_reference(manifest_url, reference->get_ref<const std::string&>());
    if (resolved && net::is_http_url(*resolved)) *reference = std::move(*resolved);
  }
}

Result<std::string> manifest_cache_text(const nlohmann::json& document) {
  // dump throws when a string in the tree is not valid UTF-8; the catch turns that into an
  // ordinary failure.
  try {
    return document.dump(2) + "\n";
  } catch (const nlohmann::json::exception& error) {
    std::string reason = error.what();
    // Cuts the library's own prefix: "[json.exception.type_error.316] invalid UTF-8 ..." becomes
    // "invalid UTF-8 ...". The 2 steps over the bracket and the space.
    if (reason.rfind("[json.exception.", 0) == 0) {
      const size_t end = reason.find("] ");
      if (end != std::string::npos) reason.erase(0, end + 2);
    }
    return fail("Could not serialize manifest cache: " + reason);
  }
}

Status write_manifest_cache(const std::filesystem::path& cache_path, const nlohmann::json& document) {
  if (cache_path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(cache_path.parent_path(), error);
    if (error) return fail("Could not create manifest cache directory: " + error.message());
  }
  // Serialized before the cache file is touched, so a failure here leaves the earlier cache as it
  // was.
  BRACKWEN_TRY_ASSIGN(text, manifest_cache_text(document));
  if (auto written = platform::replace_file_contents(cache_path, text); !written) {
    return fail("Could not write manifest cache: " + written.error());
  }
  return {};
}

Result<LoadedManifest> load_launcher_manifest(const ManifestLookup& lookup) {
  const auto local_path = find_local_manifest(lookup.search_directories);
  // There is no way on from here, even with remote URLs in the environment: the keys that decide
  // between signed and unsigned mode come from the local document.
  if (!local_path) return fail("Could not find launcher manifest.");
  auto text = read_text_file(*local_path);
  if (!text) return fail("Could not read launcher manifest: " + text.error());
  BRACKWEN_TRY_ASSIGN(local_document, parse_manifest_text(*text, kLocalLabel));

  // Offline skips the cached copy and the key parsing as well, so the local document is the
  // result.
  if (!launcher_offline()) {
    const auto urls =
        remote_manifest_urls(platform::environment_text(kRemoteVariable), local_document);
    if (!urls.empty()) {
      // Keys are parsed only once there is a remote URL to try; from then on malformed keys end
      // the resolution instead of dropping it to unsigned mode.
      BRACKWEN_TRY_ASSIGN(keys, parse_trusted_keys(local_document));
      if (keys.keys.empty()) {
        // The empty optional is what tells both helpers to work without signatures.
        std::optional<ManifestTrust> unsigned_mode;
        BRACKWEN_TRY_ASSIGN(remote, load_remote_manifest(urls, lookup, unsigned_mode));
        if (remote) return std::move(*remote);
        BRACKWEN_TRY_ASSIGN(cached, load_cached_manifest(unsigned_mode));
        if (cached) return std::move(*cached);
      } else {
        const auto product = local_document.is_object() && local_document.contains("productName")
                                 ? local_document["productName"]
                                 : nlohmann::json();
        BRACKWEN_TRY_ASSIGN(trust, ManifestTrust::open(std::move(keys), product));
        // Without a trust object neither a remote nor a cached document is used, and the shipped
        // one below is the result.
        if (trust) {
          BRACKWEN_TRY_ASSIGN(remote, load_remote_manifest(urls, lookup, trust));
          if (remote) return std::move(*remote);
          BRACKWEN_TRY_ASSIGN(cached, load_cached_manifest(trust));
          if (cached) return std::move(*cached);
        }
      }
    }
  }
  // Has to be read before the next line moves local_document away.
  const bool signed_mode = lists_manifest_keys(local_document);
  BRACKWEN_TRY_ASSIGN(shipped, parse_launcher_manifest(std::move(local_document), *local_path));
  // Marks a shipped document returned although keys are listed. That covers each way to get here
  // in signed mode: offline, no remote URL, no trust object, or neither a remote nor a cached
  // document accepted.
  shipped.unverified_fallback = signed_mode;
  return shipped;
}

Result<LoadedManifest> load_launcher_manifest() {
  // The empty braces take the default client options; per_url_limit keeps its 60 seconds.
  return load_launcher_manifest(ManifestLookup{manifest_search_directories(), {}});
}

Result<nlohmann::ordered_json> launcher_manifest_reply() {
  BRACKWEN_TRY_ASSIGN(loaded, load_launcher_manifest());
  return to_ordered(loaded.document);
}

}  // namespace brackwen::manifest
