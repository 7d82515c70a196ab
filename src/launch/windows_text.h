#pragma once

#include <string>
#include <string_view>
#include <vector>

// The text of the Windows self-update hand-off. Pure, so that it is checked on every system.
namespace brackwen::launch {

// The text as a single-quoted PowerShell literal. Every character PowerShell reads as a single
// quote (the apostrophe and U+2018, U+2019, U+201A, U+201B) is doubled, so the text stays one
// literal whatever it holds.
std::string powershell_single_quoted(std::string_view text);

// The hand-off script: wait for the launcher's process to end, then start the installer.
std::string powershell_handoff_script(long launcher_pid, std::string_view installer_path);

// The arguments given to powershell.exe for the hand-off, the script last.
std::vector<std::string> powershell_handoff_arguments(long launcher_pid,
                                                      std::string_view installer_path);

}  // namespace brackwen::launch
