#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "net/http_client.h"
#include "records/manifest_records.h"

namespace brackwen::manifest {

// Finds and reads the local manifest, and unless offline replaces it by the first remote copy
// that answers (cached for later), falling back to the cached copy when no server answers.
// Fails with one of the resolver's messages ("Could not find launcher manifest." ...).
Result<LoadedManifest> load_launcher_manifest();

// Where one resolution looks. The launcher takes manifest_search_directories() and default
// client options; tests point it at temporary trees and loopback servers.
struct ManifestLookup {
  std::vector<std::filesystem::path> search_directories;
  net::HttpClientOptions http;
  // For a manifest and its signature file together, before the next URL is tried.
  std::chrono::milliseconds per_url_limit = std::chrono::seconds(60);
};

// load_launcher_manifest with the given search directories and client options.
Result<LoadedManifest> load_launcher_manifest(const ManifestLookup& lookup);

// The executable's directory, the resource directory and the working directory, in that order,
// each only when it can be determined.
std::vector<std::filesystem::path> manifest_search_directories();

// The five places a local manifest may lie under one search directory, in search order.
std::vector<std::filesystem::path> local_manifest_candidates(const std::filesystem::path& directory);

// BRACKWEN_LAUNCHER_MANIFEST when it names a regular file, else the first candidate of the
// search directories that is one; nullopt when there is none.
std::optional<std::filesystem::path> find_local_manifest(
    const std::vector<std::filesystem::path>& search_directories);

// True for exactly "1" or "true" in any case; every other value leaves the launcher online.
bool is_offline_value(std::string_view value);

// Parses a manifest document, or "Could not parse " + label + ": " + the reader's description.
Result<nlohmann::json> parse_manifest_text(std::string_view text, std::string_view label);

// Appends `text` trimmed of white space, unless it is then empty or already in the list.
void add_remote_manifest_url(std::vector<std::string>& urls, std::string_view text);

// The remote URL list: the pieces of `environment_value` split at ";" and ",", then the local
// document's remoteManifestUrl, remoteManifestUrls and remoteManifestFallbackUrls strings.
std::vector<std::string> remote_manifest_urls(const std::optional<std::string>& environment_value,
                                              const nlohmann::json& local_document);

// Makes each release's package URL absolute against `manifest_url`, the address the document was
// fetched from. References that do not resolve to an http(s) URL stay as written.
void resolve_package_urls(nlohmann::json& document, std::string_view manifest_url);

// The cache file's text: sorted members, two-space indent, one final line feed. Fails with
// "Could not serialize manifest cache: " + reason.
Result<std::string> manifest_cache_text(const nlohmann::json& document);

// Writes the cache file, creating its directory first. The text goes to a temporary file that is
// renamed into place, so an interrupted write never leaves a torn cache. Fails with
// "Could not create manifest cache directory: ", "Could not serialize manifest cache: " or
// "Could not write manifest cache: " + reason.
Status write_manifest_cache(const std::filesystem::path& cache_path, const nlohmann::json& document);

// The reply of the launcher_manifest command: the effective document, members in sorted order.
Result<nlohmann::ordered_json> launcher_manifest_reply();

}  // namespace brackwen::manifest
