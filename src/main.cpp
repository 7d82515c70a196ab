// Program entry: picks the front end from the command line and hands over.
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_table.h"
#include "commands/invoke_cli.h"
#include "core/job.h"
#include "net/curl_library.h"
#include "platform/command_line.h"
#include "platform/console.h"
#include "store/launcher_version.h"

#ifdef BRACKWEN_HAVE_DEVSERVER
#include "devserver/dev_server.h"
#endif
#ifdef BRACKWEN_HAVE_SHELL
#include "platform/environment.h"
#include "platform/loadable_module.h"
#include "shell/window_module.h"
#endif

namespace {

#ifdef _WIN32
// Goes to stdout for --help but to stderr through usage_error, so a script reading stdout does not
// take it for a result.
constexpr std::string_view kUsage =
    "usage: brackwen-launcher invoke [--progress] NAME [ARGS]\n"
    "                                               run one command (ARGS: a JSON object, default {});\n"
    "                                               --progress: progress as JSON lines on stderr\n"
    "       brackwen-launcher --version | --help\n"
    "The Windows build has no launcher window and no development server (serve) yet.\n";
#else
constexpr std::string_view kUsage =
    "usage: brackwen-launcher                       open the launcher window\n"
    "       brackwen-launcher invoke [--progress] NAME [ARGS]\n"
    "                                               run one command (ARGS: a JSON object, default {});\n"
    "                                               --progress: progress as JSON lines on stderr\n"
    "       brackwen-launcher serve [--port N]      development server on 127.0.0.1 (default 4719)\n"
    "       brackwen-launcher --version | --help\n";
#endif

// Exit status 2 marks a wrong command line, apart from the 1 for a feature this build lacks and
// the 101 for a window module that did not load.
int usage_error(std::string_view problem) {
  std::cerr << "brackwen-launcher: " << problem << "\n" << kUsage;
  return 2;
}

int run_serve(int argc, char** argv) {
#ifdef BRACKWEN_HAVE_DEVSERVER
  // Drops the program name and "serve": for "brackwen-launcher serve --port 5000" argc is 4, and
  // the parser sees the 2 arguments "--port" and "5000".
  auto options = brackwen::devserver::parse_serve_arguments(argc - 2, argv + 2);
  if (!options) return usage_error(options.error());
  return brackwen::devserver::run_dev_server(*options, brackwen::commands::launcher_command_table());
#else
  (void)argc;
  (void)argv;
  std::cerr << "brackwen-launcher: this build has no development server\n";
  return 1;
#endif
}

#ifdef BRACKWEN_HAVE_SHELL
// The window module lies beside the program in a build tree, and in <prefix>/lib/brackwen-launcher
// when installed under <prefix>/bin.
brackwen::Result<brackwen::shell::WindowModuleEntry> load_window_module() {
  namespace shell = brackwen::shell;
  const auto program_dir = brackwen::platform::executable_directory();
  if (!program_dir) return brackwen::fail(std::string("the program's directory is unknown"));
  // The build-tree place is tried first. With the program in /opt/x/bin the second place is
  // /opt/x/bin/../lib/brackwen-launcher; it is not checked for existence, so a module missing from
  // both shows up as the load error below.
  auto module = *program_dir / shell::kWindowModuleFile;
  if (!std::filesystem::exists(module)) {
    module = *program_dir / ".." / "lib" / "brackwen-launcher" / shell::kWindowModuleFile;
  }
  auto entry = brackwen::platform::load_module_function(module, shell::kWindowModuleEntry);
  if (!entry) return brackwen::fail("could not load the launcher window: " + entry.error());
  // The cast is unchecked: the function exported under kWindowModuleEntry has to have exactly the
  // type WindowModuleEntry, or the call in run_window is undefined behaviour.
  return reinterpret_cast<shell::WindowModuleEntry>(*entry);
}
#endif

int run_window(int argc, char** argv) {
#ifdef BRACKWEN_HAVE_SHELL
  auto open_window = load_window_module();
  if (!open_window) {
    std::cerr << "error while running Brackwen launcher: " << open_window.error() << "\n";
    return 101;
  }
  return (*open_window)(argc, argv);
#else
  (void)argc;
  (void)argv;
  std::cerr << "brackwen-launcher: this build has no launcher window; use invoke or serve\n";
  return 1;
#endif
}

int run_invoke_command(int argc, char** argv) {
  using brackwen::commands::ProgressDisplay;
  int first = 2;
  // The default shows progress to a person at a terminal and none when stderr goes to a file or
  // pipe; an explicit --progress overrides both.
  auto display = brackwen::platform::standard_error_is_terminal() ? ProgressDisplay::Terminal
                                                                  : ProgressDisplay::None;
  // The flag counts only directly after "invoke". In "invoke NAME --progress" it would be taken as
  // ARGS.
  if (argc > first && std::string_view(argv[first]) == "--progress") {
    display = ProgressDisplay::JsonLines;
    ++first;
  }
  // Counts NAME and ARGS: "invoke --progress NAME {}" has argc 5 and first 3, so rest is 2;
  // "invoke NAME" has argc 3 and first 2, so rest is 1 and ARGS becomes "{}".
  const int rest = argc - first;
  if (rest < 1 || rest > 2) return usage_error("invoke needs NAME and at most one ARGS");
  const std::string_view arguments = rest == 2 ? std::string_view(argv[first + 1]) : "{}";
  // Ctrl-C or SIGTERM during an install or repair cancels it cleanly; otherwise they end the
  // process as usual.
  brackwen::platform::route_stop_requests([] { return brackwen::job::request_cancel(); });
  return brackwen::commands::run_invoke(brackwen::commands::launcher_command_table(), argv[first],
                                        arguments, std::cout, std::cerr, display);
}

}  // namespace

int main(int narrow_argc, char** narrow_argv) {
  // Every argument as UTF-8, whatever code page the system handed them over in.
  std::vector<std::string> arguments = brackwen::platform::command_line_arguments(narrow_argc, narrow_argv);
  // The front ends take a C-style argv, so these pointers borrow the buffers of arguments. That
  // vector must not change from here on: adding to it could move the strings and leave the
  // pointers dangling.
  std::vector<char*> pointers;
  for (auto& argument : arguments) pointers.push_back(argument.data());
  // Makes argv[argc] null, as C++ promises for main's own argv. The terminator is not counted in
  // argc, which is taken from arguments.
  pointers.push_back(nullptr);
  const int argc = static_cast<int>(arguments.size());
  char** argv = pointers.data();
  // Any command may fetch something and finds the HTTP library loaded or loading; the two that
  // only print wait for the loading when they end.
  const brackwen::net::CurlPreload http_library;

  // Covers argc 0 as well, so argv[1] below is a real argument.
  if (argc < 2) return run_window(argc, argv);
  const std::string_view command = argv[1];
  if (command == "--version") {
    if (argc != 2) return usage_error("--version takes no arguments");
    std::cout << brackwen::store::LAUNCHER_VERSION << "\n";
    return 0;
  }
  if (command == "--help" || command == "-h") {
    std::cout << kUsage;
    return 0;
  }
  if (command == "invoke") return run_invoke_command(argc, argv);
  if (command == "serve") return run_serve(argc, argv);
  return usage_error("unknown command '" + std::string(command) + "'");
}
