/*
 * Forwards the page's window commands to the window and puts a phrase naming the failed action
 * before the window system's error text.
 */
#include "commands/window_commands.h"

namespace brackwen::commands {
namespace {

Status with_prefix(Status outcome, const char* prefix) {
  // Gives, for example, "Could not move launcher: no launcher window is open" on the command line.
  if (!outcome) return fail(prefix + outcome.error());
  return {};
}

}  // namespace

Status start_window_drag(LauncherWindow& window) {
  return with_prefix(window.begin_move_drag(), "Could not move launcher: ");
}

Status minimize_launcher(LauncherWindow& window) {
  return with_prefix(window.minimize(), "Could not minimize launcher: ");
}

Status close_launcher(LauncherWindow& window) {
  return with_prefix(window.request_close(), "Could not close launcher: ");
}

}  // namespace brackwen::commands
