#include "shell/launcher_shell.h"

#include "assets/page_files.h"
#include "shell/shell_app.h"

namespace brackwen::shell {

int run_launcher_window(int argc, char** argv, const brackwen::commands::CommandTable& table) {
  // The window takes no options of its own; main only comes here without arguments.
  (void)argc;
  (void)argv;
  ShellOptions options;
  options.pages = [](std::string_view path) { return assets::find_page_file(path); };
  return run_shell(options, table);
}

}  // namespace brackwen::shell
