#pragma once

#include <string>
#include <string_view>
#include <vector>

// Text rules of the Windows back end. They are pure so that they can be checked here, where the
// processes themselves are started the POSIX way.
namespace brackwen::launch {

// One argument as it must appear on a Windows command line so that the usual parsing
// (CommandLineToArgvW and the C runtime) gives it back unchanged: as is when it is non-empty and
// holds no blank, tab, line break or quotation mark; otherwise in quotation marks, with each
// quotation mark and each run of backslashes before one (or before the closing mark) escaped.
std::string quote_windows_argument(std::string_view argument);

// The whole command line: the program in quotation marks (Windows paths cannot hold one), then
// each argument quoted as above, separated by single blanks.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& arguments);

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
