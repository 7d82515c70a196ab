#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "records/manifest_records.h"
#include "store/install_state.h"

namespace brackwen::status {

// What an install or repair hands to the status scan to report.
struct StatusOutcome {
  std::string message;
  uint64_t verified_files = 0;
};

// What the page renders: the installed and latest versions and what the main button offers.
struct LauncherStatus {
  std::string channel_label;
  std::string install_root;
  bool game_exists = false;
  std::string game_path;
  std::string installed_version;
  std::string latest_version;
  bool update_available = true;
  std::string installed_at;
  uint64_t package_size = 0;
  std::string package_sha256;
  std::string installed_package_sha256;
  std::string latest_launcher_version;
  bool launcher_update_available = false;
  std::optional<std::string> action;
  std::optional<StatusOutcome> outcome;
  // The shipped manifest stood in for a server that could not be verified, and its older release
  // was held back; the page says so once.
  bool release_server_unverified = false;

  // The record as the page receives it, members in their fixed order, absent ones left out.
  nlohmann::ordered_json to_json() const;
};

// True when `loaded` is the shipped manifest standing in for a release server that signed mode
// could not verify, and its release is older than the installed version (`state`, null when
// nothing is installed): that release must not replace the installed one.
bool release_held_back(const manifest::LoadedManifest& loaded, const store::InstallState* state);

// Builds the status from the effective manifest, the install root and the install state. A
// release held back (release_held_back) is no update: the installed version stands as the latest.
// Fails with the message of whichever of those could not be read, "Launcher manifest has no
// releases.", or the safe-join message for a recorded executable that escapes its directory.
Result<LauncherStatus> scan_status(std::optional<std::string> action = std::nullopt,
                                   std::optional<StatusOutcome> outcome = std::nullopt);

// The same status from a manifest and an install state already in hand (`state` null when
// nothing is installed): what an install or repair that has just read or written them reports,
// without reading them again. Fails as scan_status does once both are read.
Result<LauncherStatus> status_of(const manifest::LauncherManifest& manifest,
                                 const store::InstallState* state,
                                 std::optional<std::string> action = std::nullopt,
                                 std::optional<StatusOutcome> outcome = std::nullopt);

}  // namespace brackwen::status
