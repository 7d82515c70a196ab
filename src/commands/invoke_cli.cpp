#include "commands/invoke_cli.h"

#include <ostream>

namespace brackwen::commands {
namespace {

class HeadlessApplication : public Application {
 public:
  void request_exit(int status) override { exit_status_ = status; }
  int exit_status() const { return exit_status_; }

 private:
  int exit_status_ = 0;
};

// There is no window on the command line, so each window command fails with its own phrase.
class NoWindow : public LauncherWindow {
 public:
  Status begin_move_drag() override { return fail(kReason); }
  Status minimize() override { return fail(kReason); }
  Status request_close() override { return fail(kReason); }

 private:
  static constexpr const char* kReason = "no launcher window is open";
};

}  // namespace

int run_invoke(const CommandTable& table, std::string_view name, std::string_view arguments_json,
               std::ostream& out, std::ostream& err) {
  const auto arguments = nlohmann::json::parse(arguments_json, nullptr, false);
  if (arguments.is_discarded() || !arguments.is_object()) {
    err << "brackwen-launcher: ARGS must be a JSON object\n";
    return 2;
  }
  HeadlessApplication application;
  NoWindow window;
  auto reply = table.run(name, application, window);
  if (!reply) {
    err << reply.error() << '\n';
    return 1;
  }
  out << reply->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
  out.flush();
  return application.exit_status();
}

}  // namespace brackwen::commands
