#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace brackwen::release {

// What a verification found out about the manifest's first release and its package.
struct VerifyReport {
  std::string version;
  std::filesystem::path package_path;
  std::size_t listed_files = 0;
  // Every disagreement found, in the order checked; empty when package and manifest agree.
  std::vector<std::string> problems;
};

// Checks the package of the manifest's first release against its entry: the package's size and
// digest, and every listed file's presence, size and digest inside the package; also that the
// executable is in it and that every entry name would unpack inside the game directory. The
// package is `package_file`, else the local file the manifest's URL names. Fails only when the
// check cannot start (manifest unreadable or invalid, no release, a remote package not given);
// what the check finds is in the report.
Result<VerifyReport> verify_release(const std::filesystem::path& manifest_path,
                                    const std::optional<std::filesystem::path>& package_file);

// Checks the launcher installer file `installer` against the manifest's `launcherUpdate`: its
// size when listed, and its digest. Fails only when the check cannot start (manifest unreadable or
// invalid, or without `launcherUpdate`); what differs is in the answer, one problem each.
Result<std::vector<std::string>> verify_launcher_installer(const std::filesystem::path& manifest_path,
                                                           const std::filesystem::path& installer);

}  // namespace brackwen::release
