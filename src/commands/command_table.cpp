/*
 * Maps command names from the page to handlers and runs them. Each row is tagged with the one
 * object its handler takes, the application or the window, and run uses that tag to choose which
 * handler to call. Install, repair and launcher update go through a shared wrapper that opens a
 * job scope around the work, so that progress and cancelling apply to them.
 */
#include "commands/command_table.h"

#include "commands/window_commands.h"
#include "core/job.h"
#include "install/install.h"
#include "install/repair.h"
#include "launch/game_launch.h"
#include "launch/launcher_update.h"
#include "manifest/manifest_resolution.h"
#include "status/status.h"

namespace brackwen::commands {

CommandTable::CommandTable(std::vector<CommandRow> rows) : rows_(std::move(rows)) {}

// Searches in table order, so the first of two equal names would win. The pointer leads into the
// table's own rows and is good only as long as the table lives.
const CommandRow* CommandTable::find(std::string_view name) const {
  for (const auto& row : rows_) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

Result<Reply> CommandTable::run(std::string_view name, Application& application,
                                LauncherWindow& window) const {
  const CommandRow* row = find(name);
  if (row == nullptr) return fail(command_not_found_message(name));
  if (row->argument == NativeArgument::Window) {
    // A window handler yields only success or an error, so success is answered with a JSON null.
    BRACKWEN_TRY(row->window_handler(window));
    return Reply(nullptr);
  }
  return row->application_handler(application);
}

std::string command_not_found_message(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

namespace {

// The unused handler stays empty in both row builders, and calling an empty std::function throws.
// The tag must therefore always agree with the handler that is set.
CommandRow window_row(std::string name, WindowHandler handler) {
  return CommandRow{std::move(name), NativeArgument::Window, nullptr, std::move(handler)};
}

CommandRow application_row(std::string name, ApplicationHandler handler) {
  return CommandRow{std::move(name), NativeArgument::Application, std::move(handler), nullptr};
}

// A long job: it reports progress while it runs, can be cancelled, and ends its progress at 1
// when it succeeds.
template <class Run>
Result<Reply> run_job(Run&& run) {
  // Opening the scope resets the progress and clears an earlier cancel. It must outlive the call
  // to succeed, because its destructor forgets the current phase and the final event would then
  // not be sent.
  job::Scope scope;
  auto reply = run();
  if (reply) job::succeed();
  return reply;
}

}  // namespace

const CommandTable& launcher_command_table() {
  // Built on the first call and kept until the program ends, so references and row pointers taken
  // from it stay usable.
  static const CommandTable table({
      application_row("launcher_status",
                      [](Application&) -> Result<Reply> {
                        BRACKWEN_TRY_ASSIGN(status, status::scan_status());
                        return status.to_json();
                      }),
      application_row("launcher_manifest",
                      [](Application&) { return manifest::launcher_manifest_reply(); }),
      application_row("install_game",
                      [](Application&) {
                        return run_job([]() -> Result<Reply> {
                          BRACKWEN_TRY_ASSIGN(status, install::install_game());
                          return status.to_json();
                        });
                      }),
      application_row("repair_game",
                      [](Application&) {
                        return run_job([]() -> Result<Reply> {
                          BRACKWEN_TRY_ASSIGN(status, install::repair_game());
                          return status.to_json();
                        });
                      }),
      application_row("launch_game", [](Application&) { return launch::launch_game(); }),
      application_row("install_launcher_update",
                      [](Application& application) {
                        return run_job([&application] {
                          return launch::install_launcher_update(
                              [&application](int status) { application.request_exit(status); });
                        });
                      }),
      application_row(std::string(kCancelJobCommand),
                      [](Application&) -> Result<Reply> {
                        // The answer is null whether or not a job was running; the request only
                        // sets a flag, and the job ends later through its own call.
                        job::request_cancel();
                        return Reply(nullptr);
                      }),
      window_row("start_window_drag", start_window_drag),
      window_row("minimize_launcher", minimize_launcher),
      window_row("close_launcher", close_launcher),
  });
  return table;
}

}  // namespace brackwen::commands
