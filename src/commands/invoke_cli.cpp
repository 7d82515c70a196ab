#include "commands/invoke_cli.h"

#include <cerrno>
#include <ostream>

#include "core/json_text.h"
#include "platform/files.h"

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
  const auto arguments = parse_json_text(arguments_json);
  if (!arguments || !arguments->is_object()) {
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
  // A caller that never got the reply must not be told the command succeeded.
  errno = 0;
  out << reply->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
  out.flush();
  if (!out) {
    const int error = errno;
    err << "Could not write reply: "
        << (error != 0 ? platform::system_error_text(error) : "the output stream failed") << '\n';
    return 1;
  }
  return application.exit_status();
}

}  // namespace brackwen::commands
