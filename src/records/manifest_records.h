#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace brackwen::manifest {

// One file that a correct installation contains.
struct ReleaseFile {
  std::string path;
  std::optional<uint64_t> size;
  std::string sha256;
};

// The ZIP package that carries a release.
struct ReleasePackage {
  std::optional<std::string> file_name;
  std::string url;
  std::string sha256;
  std::optional<uint64_t> size;
  std::string executable;
  std::optional<std::vector<ReleaseFile>> files;
};

struct LauncherRelease {
  std::string version;
  ReleasePackage package;
};

// Connection settings handed to the game.
struct LauncherServer {
  std::string host;
  std::optional<uint16_t> port;
  std::optional<std::string> password;
  std::optional<std::string> transport;
};

// A launcher installer that may be newer than the running launcher.
struct LauncherUpdate {
  std::string version;
  std::optional<std::string> file_name;
  std::string url;
  std::string sha256;
  std::optional<uint64_t> size;
};

struct LauncherManifest {
  std::optional<std::string> channel_label;
  std::optional<LauncherServer> server;
  std::optional<LauncherUpdate> launcher_update;
  // The current release is always the first.
  std::vector<LauncherRelease> releases;
};

// The effective manifest as every command consumes it.
struct LoadedManifest {
  LauncherManifest manifest;
  // The file the document came from; relative package paths resolve against its directory.
  std::filesystem::path source_path;
  // The whole document as read, unknown and page-only members included.
  nlohmann::json document;
  // Signed mode, and no signed document passed the checks in this resolution: the shipped local
  // manifest stands in, and its release must never take the place of a newer installed one.
  bool unverified_fallback = false;
};

// Builds the typed record from a document tree, or "Could not parse launcher manifest: " + reason.
Result<LoadedManifest> parse_launcher_manifest(nlohmann::json document,
                                               std::filesystem::path source_path);

// Reads a file list (an array of file entries); shared with the install-state reader.
// Fails with the reason only.
Result<std::vector<ReleaseFile>> read_release_files(const nlohmann::json& value);

}  // namespace brackwen::manifest
