#pragma once

#include <string>
#include <string_view>
#include <vector>

// How an argument list becomes one Windows command line. Pure text, so that it is checked on
// every system, not only where processes are started this way.
namespace brackwen::platform {

// One argument as it must appear on a Windows command line so that the usual parsing
// (CommandLineToArgvW and the C runtime) gives it back unchanged: as is when it is non-empty and
// holds no blank, tab, line break or quotation mark; otherwise in quotation marks, with each
// quotation mark and each run of backslashes before one (or before the closing mark) escaped.
std::string quote_windows_argument(std::string_view argument);

// The whole command line: the program in quotation marks (Windows paths cannot hold one), then
// each argument quoted as above, separated by single blanks.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& arguments);

}  // namespace brackwen::platform
