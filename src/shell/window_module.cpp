// The entry of the window module, the one symbol it shows: the program loads the module only
// when the window opens, so its commands run without loading the web view's libraries.
#include "commands/command_table.h"
#include "shell/launcher_shell.h"
#include "shell/window_module.h"

extern "C" __attribute__((visibility("default"))) int brackwen_run_launcher_window(int argc,
                                                                                   char** argv) {
  return brackwen::shell::run_launcher_window(argc, argv,
                                              brackwen::commands::launcher_command_table());
}
