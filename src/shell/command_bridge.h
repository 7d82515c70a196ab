#pragma once

#include <chrono>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_table.h"
#include "core/result.h"
#include "shell/command_queue.h"

namespace brackwen::shell {

// One call as the page's bridge script sends it: "<decimal id>\n<command name>".
struct PageCall {
  std::uint64_t id = 0;
  std::string name;
};

// The call in `message`, or nullopt when it is not in the bridge script's form.
std::optional<PageCall> parse_page_call(std::string_view message);

// True for the shell's own facility commands ("shell:<facility>.<operation>"); the window holds
// no permission for any of them.
bool is_shell_facility_command(std::string_view name);

// "Command NAME not allowed by ACL".
std::string acl_refusal_message(std::string_view name);

// True for the commands that change the game's files for a long time (install, repair), the
// ones a player is asked about before the window closes under them.
bool is_game_job_command(std::string_view name);

// The page script that settles call `id`: resolves its promise with the reply's JSON value, or
// rejects it with the message as a plain string.
std::string reply_script(std::uint64_t id, const Result<commands::Reply>& outcome);

// Turns the page's calls into command runs and their outcomes into replies. Everything except the
// command thread runs on the window's thread: window commands and the cancel request at once,
// other application commands one at a time in arrival order on the command thread, their replies
// handed back to the window's thread.
class CommandBridge {
 public:
  struct Hooks {
    // Runs `task` on the window's thread; called from the command thread.
    std::function<void(std::function<void()> task)> post_to_ui;
    // Runs `script` in the page, then calls `delivered` (also when the page could not run it).
    std::function<void(const std::string& script, std::function<void()> delivered)> deliver;
    // Ends the program with `status`; called after the reply of the asking command was delivered.
    std::function<void(int status)> end_program;
  };

  CommandBridge(const commands::CommandTable& table, commands::LauncherWindow& window, Hooks hooks);
  CommandBridge(const CommandBridge&) = delete;
  CommandBridge& operator=(const CommandBridge&) = delete;
  // Same as shut_down().
  ~CommandBridge();

  // Handles one message of the page's bridge script. Malformed messages are ignored: only our
  // own script sends them, and there is no call id to answer.
  void handle_message(std::string_view message);

  // A new document replaced the page: replies to the old document's calls are dropped, since its
  // call ids mean nothing to the new one.
  void page_replaced();

  // True from the call of an install or repair until its outcome is back on the window's thread.
  bool game_job_running() const;

  // Delivers nothing more, drops the queued commands and waits for the running one to return.
  void shut_down();

  // Like shut_down, but waits at most `grace` for a running command other than an install or
  // repair (which writes the game and is always waited for). True when nothing runs any more;
  // false when a command still runs, and then the caller ends the process without destroying
  // the bridge.
  bool shut_down_within(std::chrono::milliseconds grace);

 private:
  struct Shared;

  const commands::CommandTable& table_;
  commands::LauncherWindow& window_;
  std::shared_ptr<Shared> shared_;
  CommandQueue queue_;
};

}  // namespace brackwen::shell
