#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/result.h"

namespace brackwen::launch {

#ifndef _WIN32
// The shell program that waits for the launcher to end and then runs the installer.
inline constexpr const char* kHandoffShell = "/bin/sh";

// The arguments given to /bin/sh: a fixed script, then the launcher's process id and the
// installer's path as positional parameters, so that neither is ever read as script text.
std::vector<std::string> update_handoff_arguments(long launcher_pid,
                                                  const std::filesystem::path& installer);
#endif

// Makes the installer executable and starts the detached hand-off that runs it once the process
// `launcher_pid` has ended: /bin/sh with the script above, or on Windows a hidden
// "powershell.exe" with powershell_handoff_arguments (launch/windows_text.h). Fails with
// "Could not start launcher updater: " + the system's error text; nothing has been started then.
Status start_update_handoff(long launcher_pid, const std::filesystem::path& installer);

}  // namespace brackwen::launch
