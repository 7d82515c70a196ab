#pragma once

#include "commands/command_table.h"

namespace brackwen::commands {

// Starts a system move of the window from the pointer's position; "Could not move launcher: " on failure.
Status start_window_drag(LauncherWindow& window);

// Minimises the window; "Could not minimize launcher: " on failure.
Status minimize_launcher(LauncherWindow& window);

// Posts the normal close request; "Could not close launcher: " on failure.
Status close_launcher(LauncherWindow& window);

}  // namespace brackwen::commands
