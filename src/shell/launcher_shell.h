#pragma once

#include "commands/command_table.h"

namespace brackwen::shell {

// Opens the launcher window with the page built into the program and runs until it closes.
// Returns the program's exit status: 0 after the window closed (or the status a command asked
// for), 101 with "error while running Brackwen launcher: " and the reason on standard error when
// there is no display or no web view.
int run_launcher_window(int argc, char** argv, const brackwen::commands::CommandTable& table);

}  // namespace brackwen::shell
