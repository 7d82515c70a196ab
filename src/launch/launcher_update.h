#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "records/manifest_records.h"

namespace brackwen::launch {

// True when `path` is a regular file of the update's size (when given) and digest; false when it
// is missing or differs. Fails with "Could not read launcher installer metadata: " + reason or
// with the digest's message.
Result<bool> launcher_installer_matches(const std::filesystem::path& path,
                                        const manifest::LauncherUpdate& update);

// The `install_launcher_update` command: brings a verified installer of the manifest's newer
// launcher into the download cache (reusing a matching cached copy without a request), starts
// the hand-off that runs it once this process has ended, calls `request_exit(0)` and answers
// {installerPath, message: "Launcher installer started", ok: true, version}. Any failure leaves
// the launcher running and is one message text.
Result<nlohmann::ordered_json> install_launcher_update(const std::function<void(int)>& request_exit);

// How much of an installer whose update names no `size` is downloaded at most; the download
// stops one byte past it and the digest check refuses what arrived.
inline constexpr std::uint64_t kMaxUnsizedInstallerBytes = std::uint64_t{512} << 20;

// The same, with the installer waiting for the process `launcher_pid` to end instead of this one,
// so that a test can stand a process of its own in for the launcher, and a cap of its own for an
// installer without `size`.
Result<nlohmann::ordered_json> install_launcher_update_for(
    long launcher_pid, const std::function<void(int)>& request_exit,
    std::uint64_t unsized_installer_cap = kMaxUnsizedInstallerBytes);

}  // namespace brackwen::launch
