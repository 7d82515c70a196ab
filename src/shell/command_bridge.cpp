#include "shell/command_bridge.h"

#include <charconv>
#include <exception>
#include <utility>

namespace brackwen::shell {
namespace {

constexpr std::string_view kShellFacilityPrefix = "shell:";

// The handle an application command gets; it remembers an exit request until the reply is out.
class CallApplication final : public commands::Application {
 public:
  void request_exit(int status) override { exit_status_ = status; }
  std::optional<int> exit_status() const { return exit_status_; }

 private:
  std::optional<int> exit_status_;
};

// Application commands never take the window; if one ever asked, it must not touch GTK off the
// window's thread.
class NoWindow final : public commands::LauncherWindow {
 public:
  Status begin_move_drag() override { return fail("the window is not available to this command"); }
  Status minimize() override { return fail("the window is not available to this command"); }
  Status request_close() override { return fail("the window is not available to this command"); }
};

std::string json_text(const commands::Reply& value) {
  // ASCII-only output keeps the script free of line separators and of any byte that is not
  // valid UTF-8 (those become U+FFFD).
  return value.dump(-1, ' ', true, commands::Reply::error_handler_t::replace);
}

}  // namespace

std::optional<PageCall> parse_page_call(std::string_view message) {
  const std::size_t newline = message.find('\n');
  if (newline == std::string_view::npos || newline == 0) return std::nullopt;
  PageCall call;
  const char* first = message.data();
  const char* last = message.data() + newline;
  auto [end, error] = std::from_chars(first, last, call.id);
  if (error != std::errc() || end != last) return std::nullopt;
  call.name = std::string(message.substr(newline + 1));
  return call;
}

bool is_game_job_command(std::string_view name) { return name == "install_game" || name == "repair_game"; }

bool is_shell_facility_command(std::string_view name) {
  return name.substr(0, kShellFacilityPrefix.size()) == kShellFacilityPrefix;
}

std::string acl_refusal_message(std::string_view name) {
  return "Command " + std::string(name) + " not allowed by ACL";
}

std::string reply_script(std::uint64_t id, const Result<commands::Reply>& outcome) {
  std::string script = "window.__SHELL_INTERNALS__.settle(" + std::to_string(id);
  if (outcome) {
    script += ", true, " + json_text(*outcome);
  } else {
    script += ", false, " + json_text(commands::Reply(outcome.error()));
  }
  script += ");";
  return script;
}

struct CommandBridge::Shared : std::enable_shared_from_this<Shared> {
  Hooks hooks;
  // Touched on the window's thread only.
  bool open = true;
  std::uint64_t generation = 0;
  int game_jobs = 0;

  void deliver(std::uint64_t call_generation, const std::string& script, std::optional<int> exit_status) {
    if (!open) return;
    auto after = [self = shared_from_this(), exit_status] {
      if (self->open && exit_status) self->hooks.end_program(*exit_status);
    };
    if (call_generation != generation) {
      // The page that asked is gone, but an exit request still stands: an installer may be
      // waiting for this process to end.
      after();
      return;
    }
    hooks.deliver(script, after);
  }
};

CommandBridge::CommandBridge(const commands::CommandTable& table, commands::LauncherWindow& window,
                             Hooks hooks)
    : table_(table), window_(window), shared_(std::make_shared<Shared>()) {
  shared_->hooks = std::move(hooks);
}

CommandBridge::~CommandBridge() { shut_down(); }

void CommandBridge::handle_message(std::string_view message) {
  if (!shared_->open) return;
  std::optional<PageCall> call = parse_page_call(message);
  if (!call) return;
  const std::uint64_t generation = shared_->generation;

  if (is_shell_facility_command(call->name)) {
    shared_->deliver(generation, reply_script(call->id, fail(acl_refusal_message(call->name))), {});
    return;
  }
  const commands::CommandRow* row = table_.find(call->name);
  if (row == nullptr || !commands::CommandTable::runs_on_command_thread(*row)) {
    // Window commands, the cancel request (which must overtake the job it stops) and unknown
    // names are answered here; CommandTable::run gives the unknown names their message.
    CallApplication application;
    Result<commands::Reply> outcome = table_.run(call->name, application, window_);
    shared_->deliver(generation, reply_script(call->id, outcome), application.exit_status());
    return;
  }

  const bool game_job = is_game_job_command(call->name);
  if (game_job) ++shared_->game_jobs;
  queue_.post([shared = shared_, &table = table_, call = std::move(*call), generation, game_job] {
    CallApplication application;
    NoWindow no_window;
    Result<commands::Reply> outcome;
    try {
      outcome = table.run(call.name, application, no_window);
    } catch (const std::exception& error) {
      // An escaping exception would end the whole program from this thread.
      outcome = fail(error.what());
    }
    std::string script = reply_script(call.id, outcome);
    shared->hooks.post_to_ui([shared, generation, game_job, script = std::move(script),
                              exit_status = application.exit_status()] {
      if (game_job) --shared->game_jobs;
      shared->deliver(generation, script, exit_status);
    });
  });
}

void CommandBridge::page_replaced() { ++shared_->generation; }

bool CommandBridge::game_job_running() const { return shared_->game_jobs > 0; }

void CommandBridge::shut_down() {
  shared_->open = false;
  queue_.shut_down();
}

bool CommandBridge::shut_down_within(std::chrono::milliseconds grace) {
  shared_->open = false;
  if (game_job_running()) {
    queue_.shut_down();
    return true;
  }
  return queue_.shut_down_within(grace);
}

}  // namespace brackwen::shell
