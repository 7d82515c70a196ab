#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace brackwen::commands {

// What a handler of an application command can ask of the running program.
class Application {
 public:
  virtual ~Application() = default;
  // Asks the program to end with `status` once the current reply has been delivered.
  virtual void request_exit(int status) = 0;
};

// The window whose page sent a call. Each operation fails with the window system's error text.
class LauncherWindow {
 public:
  virtual ~LauncherWindow() = default;
  virtual Status begin_move_drag() = 0;
  virtual Status minimize() = 0;
  virtual Status request_close() = 0;
};

// The command that stops a running install or repair. Front ends run it at once, beside the job,
// never queued behind it.
inline constexpr std::string_view kCancelJobCommand = "cancel_job";

using Reply = nlohmann::ordered_json;
using ApplicationHandler = std::function<Result<Reply>(Application&)>;
using WindowHandler = std::function<Status(LauncherWindow&)>;

enum class NativeArgument { Application, Window };

struct CommandRow {
  std::string name;
  NativeArgument argument;
  ApplicationHandler application_handler;
  WindowHandler window_handler;
};

// The fixed table of page commands. Names match byte for byte; the page's argument object is
// never passed on, so no member of it can change what a command does.
class CommandTable {
 public:
  explicit CommandTable(std::vector<CommandRow> rows);

  // The row for `name`, or nullptr when the table has no such command.
  const CommandRow* find(std::string_view name) const;

  // Commands that answer at once, even while a job runs: they only raise a flag the job polls,
  // so they neither wait for the running command nor hold up the next one.
  static bool runs_beside_jobs(const CommandRow& row) { return row.name == kCancelJobCommand; }

  // Application commands that run off the window's thread; window commands must not, and the
  // commands that run beside jobs need not.
  static bool runs_on_command_thread(const CommandRow& row) {
    return row.argument == NativeArgument::Application && !runs_beside_jobs(row);
  }

  // Runs an application command. Fails with "Command NAME not found" for an unknown name.
  Result<Reply> run(std::string_view name, Application& application, LauncherWindow& window) const;

  const std::vector<CommandRow>& rows() const { return rows_; }

 private:
  std::vector<CommandRow> rows_;
};

// The launcher's commands, built once at start.
const CommandTable& launcher_command_table();

// "Command NAME not found".
std::string command_not_found_message(std::string_view name);

}  // namespace brackwen::commands
