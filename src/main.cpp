// Program entry: picks the front end from the command line and hands over.
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "commands/command_table.h"
#include "commands/invoke_cli.h"
#include "store/launcher_version.h"

#ifdef BRACKWEN_HAVE_DEVSERVER
#include "devserver/dev_server.h"
#endif
#ifdef BRACKWEN_HAVE_SHELL
#include "shell/launcher_shell.h"
#endif

namespace {

constexpr std::string_view kUsage =
    "usage: brackwen-launcher                       open the launcher window\n"
    "       brackwen-launcher invoke NAME [ARGS]    run one command (ARGS: a JSON object, default {})\n"
    "       brackwen-launcher serve [--port N]      development server on 127.0.0.1 (default 4719)\n"
    "       brackwen-launcher --version | --help\n";

int usage_error(std::string_view problem) {
  std::cerr << "brackwen-launcher: " << problem << "\n" << kUsage;
  return 2;
}

int run_serve(int argc, char** argv) {
#ifdef BRACKWEN_HAVE_DEVSERVER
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

int run_window(int argc, char** argv) {
#ifdef BRACKWEN_HAVE_SHELL
  return brackwen::shell::run_launcher_window(argc, argv, brackwen::commands::launcher_command_table());
#else
  (void)argc;
  (void)argv;
  std::cerr << "brackwen-launcher: this build has no launcher window; use invoke or serve\n";
  return 1;
#endif
}

}  // namespace

int main(int argc, char** argv) {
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
  if (command == "invoke") {
    if (argc < 3 || argc > 4) return usage_error("invoke needs NAME and at most one ARGS");
    const std::string_view arguments = argc == 4 ? std::string_view(argv[3]) : "{}";
    return brackwen::commands::run_invoke(brackwen::commands::launcher_command_table(), argv[2],
                                          arguments, std::cout, std::cerr);
  }
  if (command == "serve") return run_serve(argc, argv);
  return usage_error("unknown command '" + std::string(command) + "'");
}
