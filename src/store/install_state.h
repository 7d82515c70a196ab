#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "records/manifest_records.h"

namespace brackwen::store {

// The package an installation came from.
struct InstalledPackage {
  std::string file_name;  // empty when the manifest gave none
  std::string sha256;
  uint64_t size = 0;
};

// The launcher's record of the installed release (game/current.json).
struct InstallState {
  std::string version;
  std::string installed_at;  // whole seconds since the Unix epoch, as decimal text
  std::string game_dir;
  std::string executable;  // relative to game_dir
  InstalledPackage package;
  std::vector<manifest::ReleaseFile> files;
};

// The install state, nullopt when nothing is installed (no regular file at the state path), or
// "Could not read install state: " / "Could not parse install state: " + reason.
Result<std::optional<InstallState>> read_install_state();

// Writes the record in its fixed form. The text goes to a temporary file that replaces
// current.json, so a crash mid-write never leaves a torn record behind. Once the record holds
// the name the install has happened, so a failure to flush the name to the disk is only a note.
Status write_install_state(const InstallState& state);

// Parses the state file's text (reason only on failure).
Result<InstallState> parse_install_state(std::string_view text);

// The file's exact text: two-space indented JSON, members in fixed order, one final line feed.
std::string render_install_state(const InstallState& state);

// Whole seconds since the Unix epoch as decimal text, or "System clock error: " + reason.
Result<std::string> unix_seconds_text();

}  // namespace brackwen::store
