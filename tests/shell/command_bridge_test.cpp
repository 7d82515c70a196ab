/*
 * Drives the command bridge with a fake window and a fake UI queue, and checks on which thread
 * commands run, when the page is answered and with what script. The fixture's start() builds the
 * table and the bridge, and call() hands in a page message on the test's thread, which plays the
 * window's thread. Ordinary application commands run on a command thread, and their outcome
 * returns as a task in FakeUi that runs only when the test pumps it; window commands and cancel
 * are answered inside call(). Replies collect in deliveries_ and exit statuses in exits_. The
 * tests at the end cover progress events, message parsing, reply scripts and page addresses
 * without a bridge.
 */
#include "shell/command_bridge.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/window_commands.h"
#include "shell/page_uri.h"
#include "shell/progress_relay.h"

namespace brackwen::shell {
namespace {

using namespace std::chrono_literals;
using commands::Application;
using commands::CommandRow;
using commands::CommandTable;
using commands::LauncherWindow;
using commands::NativeArgument;
using commands::Reply;

// Stands in for the window's thread: tasks from the command thread wait here until the test
// runs them, so every "UI" step happens on the test's own thread.
class FakeUi {
 public:
  // May be called from any thread. The notification comes after the lock is released, so the woken
  // thread does not run straight into a held mutex.
  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
  }

  // Runs posted tasks until `done` holds; false when it did not within the time limit.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    // One deadline covers the whole call, so a stream of tasks does not restart the limit. It is
    // only consulted while the queue is empty: tasks already waiting still run after it has
    // passed.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Checked before each task, so a condition that already holds runs nothing, and tasks left
    // over stay queued for the next call.
    while (!done()) {
      std::function<void()> task;
      {
        std::unique_lock lock(mutex_);
        // On a timeout `done` is asked once more, because it may depend on something another
        // thread changed without posting a task.
        if (!wake_.wait_until(lock, deadline, [this] { return !tasks_.empty(); })) return done();
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs with the mutex released: a task may post another one, and locking the same std::mutex
      // twice on one thread is not allowed.
      task();
    }
    return true;
  }

  // Runs whatever arrives within `quiet`, for checking that nothing more comes.
  void drain_for(std::chrono::milliseconds quiet) {
    // A condition that never holds makes the time limit the only way out, so the result says
    // nothing and is ignored.
    run_until([] { return false; }, quiet);
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  // First in, first out: the tests that compare the order of replies depend on it.
  std::deque<std::function<void()>> tasks_;
};

class FakeWindow final : public LauncherWindow {
 public:
  Status begin_move_drag() override { return record("drag"); }
  Status minimize() override { return record("minimize"); }
  Status request_close() override { return record("close"); }

  std::vector<std::string> calls;
  // Runs parallel to `calls`: entry i is the thread that made call i.
  std::vector<std::thread::id> threads;
  // When set, a request is still recorded but then fails with this text.
  std::optional<std::string> failure;

 private:
  Status record(const char* what) {
    calls.emplace_back(what);
    threads.push_back(std::this_thread::get_id());
    if (failure) return fail(*failure);
    return {};
  }
};

// Lets a test hold a command inside its handler until it says so.
class Gate {
 public:
  // Opening is permanent: a wait() that starts later returns at once, so it does not matter
  // whether the handler or the test gets there first. To hold a second command, a test needs a new
  // Gate.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    wake_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool open_ = false;
};

// A row carries one handler of the kind its NativeArgument names and leaves the other empty;
// window_row is the mirror image.
CommandRow app_row(std::string name, commands::ApplicationHandler handler) {
  return CommandRow{std::move(name), NativeArgument::Application, std::move(handler), nullptr};
}

CommandRow window_row(std::string name, commands::WindowHandler handler) {
  return CommandRow{std::move(name), NativeArgument::Window, nullptr, std::move(handler)};
}

// A script handed to the page, with the callback that tells the bridge it has arrived there.
// Keeping the callback lets a test choose when that happens.
struct Delivery {
  std::string script;
  std::function<void()> delivered;
};

class CommandBridgeTest : public ::testing::Test {
 protected:
  // To be called once, before call(). The three real window commands are added to whatever rows a
  // test brings. With `deliver_at_once` false, replies are recorded but not confirmed until the
  // test calls `delivered` itself.
  void start(std::vector<CommandRow> rows, bool deliver_at_once = true) {
    rows.push_back(window_row("start_window_drag", commands::start_window_drag));
    rows.push_back(window_row("minimize_launcher", commands::minimize_launcher));
    rows.push_back(window_row("close_launcher", commands::close_launcher));
    table_ = std::make_unique<CommandTable>(std::move(rows));
    CommandBridge::Hooks hooks;
    // For application commands this hook is called from the command thread; it only queues the
    // task, and the test's thread runs it later.
    hooks.post_to_ui = [this](std::function<void()> task) { ui_.post(std::move(task)); };
    hooks.deliver = [this, deliver_at_once](const std::string& script, std::function<void()> delivered) {
      EXPECT_EQ(std::this_thread::get_id(), ui_thread_) << "replies must reach the page from the window's thread";
      // `delivered` is copied, not moved, because the next line may still call it.
      deliveries_.push_back({script, delivered});
      if (deliver_at_once) delivered();
    };
    // Recorded instead of carried out, since really ending the program would end the test run.
    hooks.end_program = [this](int status) {
      exits_.push_back(status);
    };
    bridge_ = std::make_unique<CommandBridge>(*table_, window_, std::move(hooks));
  }

  void call(std::uint64_t id, const std::string& name) {
    // Builds the form the page sends: the id in decimal, a newline, the name. For example, call(2,
    // "repair_game") gives "2\nrepair_game".
    bridge_->handle_message(std::to_string(id) + "\n" + name);
  }

  bool wait_for_deliveries(std::size_t count) {
    // deliveries_ needs no lock, because the deliver hook runs on this same thread, either inside
    // call() or while tasks are pumped here. Gives false if fewer than `count` have come within
    // the default five seconds.
    return ui_.run_until([&] { return deliveries_.size() >= count; });
  }

  std::vector<std::string> scripts() const {
    std::vector<std::string> out;
    for (const auto& delivery : deliveries_) out.push_back(delivery.script);
    return out;
  }

  // The fixture is built on the thread that runs the test body, so this is the id that "the
  // window's thread" means throughout.
  const std::thread::id ui_thread_ = std::this_thread::get_id();
  FakeUi ui_;
  FakeWindow window_;
  std::unique_ptr<CommandTable> table_;
  // Declared after ui_, window_ and table_, so it is destroyed before them while its hooks can
  // still reach the queue.
  std::unique_ptr<CommandBridge> bridge_;
  std::vector<Delivery> deliveries_;
  std::vector<int> exits_;
};

TEST_F(CommandBridgeTest, RefusesUnknownAndShellFacilityNamesWithoutRunningAHandler) {
  std::atomic<int> runs{0};
  start({app_row("launcher_status", [&](Application&) -> Result<Reply> {
    ++runs;
    return Reply::object();
  })});
  // Names must match exactly, case and trailing space included, and are echoed unchanged:
  // "launcher_status " leaves two spaces before "not found". Names with the "shell:" prefix get
  // their own wording.
  const struct {
    std::string name;
    std::string script;
  } cases[] = {
      {"Launcher_status", R"(window.__SHELL_INTERNALS__.settle(1, false, "Command Launcher_status not found");)"},
      {"launcher_status ", R"(window.__SHELL_INTERNALS__.settle(1, false, "Command launcher_status  not found");)"},
      {"no_such_command", R"(window.__SHELL_INTERNALS__.settle(1, false, "Command no_such_command not found");)"},
      {"", R"(window.__SHELL_INTERNALS__.settle(1, false, "Command  not found");)"},
      {"shell:window.start_dragging",
       R"(window.__SHELL_INTERNALS__.settle(1, false, "Command shell:window.start_dragging not allowed by ACL");)"},
      {"shell:opener.open_url",
       R"(window.__SHELL_INTERNALS__.settle(1, false, "Command shell:opener.open_url not allowed by ACL");)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case looks only at its own reply; id 1 can be used again because the call before it has
    // been settled.
    deliveries_.clear();
    call(1, c.name);
    // Answered at once, on the window's thread, with no trip to the command thread.
    ASSERT_EQ(deliveries_.size(), 1u);
    EXPECT_EQ(deliveries_[0].script, c.script);
  }
  // Gives a command that was queued by mistake the time to run before the counter is read.
  ui_.drain_for(50ms);
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(window_.calls.empty());
}

TEST_F(CommandBridgeTest, ApplicationCommandsRunOneAtATimeInArrivalOrderOnOneCommandThread) {
  // Guards `order` and `threads`, which the handlers fill away from the test's thread.
  std::mutex mutex;
  std::vector<std::string> order;
  std::vector<std::thread::id> threads;
  std::atomic<int> running{0};
  std::atomic<int> most_at_once{0};
  auto handler = [&](std::string name, std::chrono::milliseconds work) {
    return [&, name, work](Application&) -> Result<Reply> {
      // Counts this handler too, so two handlers overlapping would see 2 here.
      const int now = ++running;
      if (now > most_at_once) most_at_once = now;
      // The first command works for 150 ms and the second for none. Run side by side, the second
      // would finish first and `order` would show it.
      std::this_thread::sleep_for(work);
      {
        std::lock_guard lock(mutex);
        order.push_back(name);
        threads.push_back(std::this_thread::get_id());
      }
      --running;
      Reply reply = Reply::object();
      reply["name"] = name;
      return reply;
    };
  };
  start({app_row("launcher_manifest", handler("launcher_manifest", 150ms)),
         app_row("launcher_status", handler("launcher_status", 0ms)),
         app_row("repair_game", handler("repair_game", 20ms))});

  call(1, "launcher_manifest");
  call(2, "launcher_status");
  call(3, "repair_game");
  call(4, "launcher_status");
  // Nothing is answered on the spot: the window's thread is free while they run.
  EXPECT_TRUE(deliveries_.empty());
  ASSERT_TRUE(wait_for_deliveries(4));

  // Read without the mutex: each handler had returned before its reply was queued, and all four
  // replies have been taken from that queue.
  EXPECT_EQ(order, (std::vector<std::string>{"launcher_manifest", "launcher_status", "repair_game", "launcher_status"}));
  EXPECT_EQ(most_at_once, 1);
  ASSERT_EQ(threads.size(), 4u);
  for (const auto& id : threads) {
    EXPECT_EQ(id, threads[0]);
    EXPECT_NE(id, ui_thread_);
  }
  // The ids tie replies to calls: launcher_status was called twice and is settled once as 2 and
  // once as 4.
  EXPECT_EQ(scripts(), (std::vector<std::string>{
                           R"(window.__SHELL_INTERNALS__.settle(1, true, {"name":"launcher_manifest"});)",
                           R"(window.__SHELL_INTERNALS__.settle(2, true, {"name":"launcher_status"});)",
                           R"(window.__SHELL_INTERNALS__.settle(3, true, {"name":"repair_game"});)",
                           R"(window.__SHELL_INTERNALS__.settle(4, true, {"name":"launcher_status"});)"}));
}

TEST_F(CommandBridgeTest, WindowCommandsAndCancelAnswerAtOnceWhileALongCommandRuns) {
  // Keeps the install inside its handler, so whatever is answered before open() cannot have waited
  // for it.
  Gate gate;
  std::vector<std::thread::id> cancel_threads;
  start({app_row("install_game",
                 [&](Application&) -> Result<Reply> {
                   gate.wait();
                   return Reply::object();
                 }),
         app_row(std::string(commands::kCancelJobCommand), [&](Application&) -> Result<Reply> {
           // No lock is needed as long as cancel runs on the test's own thread, which the
           // comparison below confirms. Cancel is an application command like the install, yet it
           // does not go through the command thread.
           cancel_threads.push_back(std::this_thread::get_id());
           return Reply(nullptr);
         })});

  call(1, "install_game");
  call(2, "start_window_drag");
  call(3, "minimize_launcher");
  call(4, "cancel_job");
  // All three ran on the window's thread and were answered with null before the install
  // returned: a cancel queued behind the job it stops would come too late.
  ASSERT_EQ(scripts(), (std::vector<std::string>{"window.__SHELL_INTERNALS__.settle(2, true, null);",
                                                 "window.__SHELL_INTERNALS__.settle(3, true, null);",
                                                 "window.__SHELL_INTERNALS__.settle(4, true, null);"}));
  EXPECT_EQ(window_.calls, (std::vector<std::string>{"drag", "minimize"}));
  for (const auto& id : window_.threads) EXPECT_EQ(id, ui_thread_);
  EXPECT_EQ(cancel_threads, (std::vector<std::thread::id>{ui_thread_}));

  gate.open();
  ASSERT_TRUE(wait_for_deliveries(4));
  // The install was called first but is answered last, still under its own id 1.
  EXPECT_EQ(deliveries_[3].script, "window.__SHELL_INTERNALS__.settle(1, true, {});");
}

TEST_F(CommandBridgeTest, CountsAnInstallOrRepairAsRunningUntilItsOutcomeIsBackOnTheWindowsThread) {
  // Behind a pointer because a Gate cannot be closed again. The handlers capture the pointer by
  // reference, so each pass of the loop meets the gate made for it.
  auto gate = std::make_unique<Gate>();
  auto held = [&](Application&) -> Result<Reply> {
    gate->wait();
    return Reply::object();
  };
  start({app_row("install_game", held), app_row("repair_game", held), app_row("launcher_status", held)});
  const struct {
    std::string name;
    bool counts;
  } cases[] = {{"launcher_status", false}, {"install_game", true}, {"repair_game", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replacing the gate is sound here because the previous pass waited for its reply, so no
    // handler is still inside wait().
    gate = std::make_unique<Gate>();
    deliveries_.clear();
    call(1, c.name);
    // Holds as soon as call() returns, whether or not the command thread has picked the command up
    // yet.
    EXPECT_EQ(bridge_->game_job_running(), c.counts);
    call(2, "minimize_launcher");
    EXPECT_EQ(bridge_->game_job_running(), c.counts) << "a window command does not end it";
    gate->open();
    // Finished on the command thread is not enough: the page has not heard of it yet.
    std::this_thread::sleep_for(50ms);
    // Nothing pumps ui_ during the sleep, so the outcome is still waiting in the queue and the job
    // still counts as running.
    EXPECT_EQ(bridge_->game_job_running(), c.counts);
    // Two replies: the minimize was answered on the spot, and pumping now brings the held
    // command's own.
    ASSERT_TRUE(wait_for_deliveries(2));
    EXPECT_FALSE(bridge_->game_job_running());
  }
}

TEST_F(CommandBridgeTest, FailuresRejectWithThePlainMessageText) {
  // One handler returns a failure and the other throws; the page sees the same kind of rejection
  // from both, with the exception's what() as the text.
  start({app_row("launch_game", [](Application&) -> Result<Reply> { return fail("Brackwen is not installed."); }),
         app_row("repair_game", [](Application&) -> Result<Reply> { throw std::runtime_error("out of memory"); })});
  window_.failure = "window system refused";

  call(1, "minimize_launcher");
  call(2, "launch_game");
  call(3, "repair_game");
  ASSERT_TRUE(wait_for_deliveries(3));
  // The window command puts its own words before the window's error, while an application
  // command's message passes through unchanged.
  EXPECT_EQ(scripts(), (std::vector<std::string>{
                           R"(window.__SHELL_INTERNALS__.settle(1, false, "Could not minimize launcher: window system refused");)",
                           R"(window.__SHELL_INTERNALS__.settle(2, false, "Brackwen is not installed.");)",
                           R"(window.__SHELL_INTERNALS__.settle(3, false, "out of memory");)"}));
}

TEST_F(CommandBridgeTest, ExitRequestTakesEffectOnlyAfterTheReplyIsInThePage) {
  start({app_row("install_launcher_update",
                 [](Application& app) -> Result<Reply> {
                   // The exit is asked for while the handler is still running, before there is any
                   // reply to deliver.
                   app.request_exit(0);
                   Reply reply = Reply::object();
                   reply["ok"] = true;
                   return reply;
                 }),
         app_row("launcher_status", [](Application&) -> Result<Reply> { return Reply::object(); })},
        /*deliver_at_once=*/false);

  call(1, "launcher_status");
  call(2, "install_launcher_update");
  // Both scripts have been handed over, but neither is confirmed, because this test keeps the
  // callbacks.
  ASSERT_TRUE(wait_for_deliveries(2));
  EXPECT_TRUE(exits_.empty()) << "the program must not end before the page has its reply";
  deliveries_[0].delivered();
  EXPECT_TRUE(exits_.empty()) << "another command's reply does not end the program";
  // Only the confirmation of the requesting command's own reply lets the exit through, with the
  // status given to request_exit.
  deliveries_[1].delivered();
  EXPECT_EQ(exits_, std::vector<int>{0});
}

TEST_F(CommandBridgeTest, RepliesForAReplacedPageAreDroppedButAnExitRequestStands) {
  Gate gate;
  start({app_row("install_game",
                 [&](Application&) -> Result<Reply> {
                   gate.wait();
                   return Reply::object();
                 }),
         app_row("install_launcher_update", [](Application& app) -> Result<Reply> {
           app.request_exit(3);
           return Reply::object();
         })});

  call(1, "install_game");
  call(2, "install_launcher_update");
  // At this point the install is held or about to be, and the update waits behind it, so both
  // calls belong to the old page and both are unanswered.
  bridge_->page_replaced();
  gate.open();
  // No delivery will come to wait for, so the exit is the sign that both commands are through. It
  // cannot depend on a confirmation either, since the dropped reply never gets one.
  ASSERT_TRUE(ui_.run_until([&] { return !exits_.empty(); }));
  EXPECT_TRUE(deliveries_.empty());
  EXPECT_EQ(exits_, std::vector<int>{3});

  // The new page's own calls are answered as usual.
  call(1, "minimize_launcher");
  // Id 1 was also the dropped install's. A single script here shows that the old reply did not
  // settle the new page's call.
  EXPECT_EQ(scripts(), std::vector<std::string>{"window.__SHELL_INTERNALS__.settle(1, true, null);"});
}

TEST_F(CommandBridgeTest, ShutDownLetsTheRunningCommandFinishAndDropsTheRest) {
  Gate gate;
  std::atomic<bool> install_finished{false};
  std::atomic<int> later_runs{0};
  start({app_row("install_game",
                 [&](Application&) -> Result<Reply> {
                   gate.wait();
                   // Work left over after the gate opens: a shut_down that did not wait for the
                   // handler would return within these 50 ms and find install_finished still
                   // false.
                   std::this_thread::sleep_for(50ms);
                   install_finished = true;
                   return Reply::object();
                 }),
         app_row("launcher_status", [&](Application&) -> Result<Reply> {
           ++later_runs;
           return Reply::object();
         })});

  call(1, "install_game");
  call(2, "launcher_status");
  // Lets the command thread take up the install, so that it is the running command and not one of
  // those still queued.
  std::this_thread::sleep_for(20ms);
  // shut_down blocks this thread, so another one has to open the gate, late enough for the
  // shutdown to have begun. The future is kept in a variable because the destructor of one from
  // std::async waits for its task, which would open the gate before shut_down is called.
  auto opener = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(100ms);
    gate.open();
  });
  bridge_->shut_down();
  EXPECT_TRUE(install_finished) << "shut_down returned while a command was still writing";
  // Runs anything the install posted on its way out; its reply must not reach the page after the
  // shutdown.
  ui_.drain_for(100ms);
  EXPECT_EQ(later_runs, 0);
  EXPECT_TRUE(deliveries_.empty());

  // Once shut down, the bridge ignores even window commands, which need no command thread: nothing
  // is run and nothing is answered.
  call(3, "minimize_launcher");
  EXPECT_TRUE(deliveries_.empty());
  EXPECT_TRUE(window_.calls.empty());
}

TEST(PageProgressRelayTest, HoldsOnlyTheLatestEventWithAtMostOneTaskWaitingForTheWindow) {
  FakeUi ui;
  std::atomic<int> posted{0};
  std::vector<std::string> scripts;
  PageProgressRelay relay(
      [&](std::function<void()> task) {
        ++posted;
        ui.post(std::move(task));
      },
      [&](const std::string& script) { scripts.push_back(script); });
  // Builds an event whose numbers follow from `done`: 1000 gives an overall of 1000 / 2000 = 0.5,
  // and 10 gives 0.005.
  const auto event = [](std::uint64_t done) {
    job::ProgressEvent progress;
    progress.phase = job::Phase::Download;
    progress.done = done;
    progress.total = 1000;
    progress.overall = static_cast<double>(done) / 2000;
    // Only the last event of the burst has a rate and a time left, so finding both in the script
    // shows that the newest event was sent whole.
    if (done == 1000) {
      progress.bytes_per_second = 2500;
      progress.seconds_left = 0.5;
    }
    return progress;
  };

  // A burst from the job's thread while the window's thread is busy elsewhere.
  std::thread job_thread([&] {
    for (std::uint64_t done = 1; done <= 1000; ++done) relay.on_progress(event(done));
  });
  // Joined before anything is pumped, so all 1000 events arrive while the first one's task is
  // still waiting.
  job_thread.join();
  // The first event posts a task; the other 999 only replace the event that task will send.
  EXPECT_EQ(posted, 1);
  ui.drain_for(50ms);
  EXPECT_EQ(scripts, (std::vector<std::string>{
                         "window.dispatchEvent(new CustomEvent('brackwen:progress', {detail: "
                         R"({"phase":"download","done":1000,"total":1000,"overall":0.5,"bytesPerSecond":2500.0,"secondsLeft":0.5})"
                         "}));"}));

  relay.on_progress(event(10));
  ui.drain_for(50ms);
  // Once the waiting task has run, the next event has to post a new one, which makes two in total.
  EXPECT_EQ(posted, 2);
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[1], progress_event_script(event(10)));

  // Detached, even the event already waiting for the window is dropped.
  relay.on_progress(event(20));
  // The task for event 20 is already queued and cannot be taken back, so it still runs below but
  // must send nothing.
  relay.detach();
  ui.drain_for(50ms);
  EXPECT_EQ(scripts.size(), 2u);
}

TEST(PageCallTest, ParsesTheBridgeScriptsFormOnly) {
  // An empty `id` marks a message that must be refused. The text is split at the first newline, so
  // a name may be empty or hold further newlines, while the id must be plain digits and fit 64
  // bits.
  const struct {
    std::string message;
    std::optional<std::uint64_t> id;
    std::string name;
  } cases[] = {
      {"1\nlauncher_status", 1, "launcher_status"},
      {"9007199254740991\ninstall_game", 9007199254740991ull, "install_game"},
      {"7\n", 7, ""},
      {"7\nname\nwith newline", 7, "name\nwith newline"},
      {"launcher_status", std::nullopt, ""},
      {"\nlauncher_status", std::nullopt, ""},
      {"-1\nlauncher_status", std::nullopt, ""},
      {"1x\nlauncher_status", std::nullopt, ""},
      {"99999999999999999999999\nlauncher_status", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto call = parse_page_call(c.message);
    ASSERT_EQ(call.has_value(), c.id.has_value());
    // A refused message has no fields to compare, and reading them would dereference an empty
    // optional.
    if (!call) continue;
    EXPECT_EQ(call->id, *c.id);
    EXPECT_EQ(call->name, c.name);
  }
}

TEST(ReplyScriptTest, KeepsEveryReplyAPlainScriptLiteral) {
  Reply record = Reply::object();
  record["message"] = "Update installed";
  record["gamePath"] = "C:\\Games\\Brackwen \"x\"</script>";
  record["count"] = 3;
  const struct {
    std::string label;
    Result<Reply> outcome;
    std::string script;
  } cases[] = {
      {"record", record,
       R"(window.__SHELL_INTERNALS__.settle(5, true, {"message":"Update installed","gamePath":"C:\\Games\\Brackwen \"x\"</script>","count":3});)"},
      {"null", Reply(nullptr), "window.__SHELL_INTERNALS__.settle(5, true, null);"},
      // Line separators end a script line in older engines; non-ASCII goes out escaped.
      {"line separator", fail("Could not read: a\u2028b \u00e9"),
       R"(window.__SHELL_INTERNALS__.settle(5, false, "Could not read: a\u2028b \u00e9");)"},
      {"invalid UTF-8", fail(std::string("Could not read: \xff\xfe")),
       R"(window.__SHELL_INTERNALS__.settle(5, false, "Could not read: \ufffd\ufffd");)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(reply_script(5, c.outcome), c.script);
  }
}

TEST(PageUriTest, MapsOurOriginOnly) {
  EXPECT_EQ(page_uri("/index.html"), "brackwen://launcher/index.html");
  // An empty `path` means the address is not one of our pages. The host must match whole, so a
  // longer name or an added port is refused, and a slash must follow it. The query and fragment
  // are cut off: "/src/main.js?v=2#top" gives "/src/main.js".
  const struct {
    std::string uri;
    std::optional<std::string> path;
  } cases[] = {
      {"brackwen://launcher/index.html", "/index.html"},
      {"brackwen://launcher/src/main.js?v=2#top", "/src/main.js"},
      {"brackwen://launcher/", "/"},
      {"brackwen://launcher", std::nullopt},
      {"brackwen://launcher.example/index.html", std::nullopt},
      {"brackwen://launcher:80/index.html", std::nullopt},
      {"brackwen://other/index.html", std::nullopt},
      {"https://launcher/index.html", std::nullopt},
      {"about:blank", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(page_path_from_uri(c.uri), c.path);
  }
  // Parameters after the semicolon are dropped; a type without any comes back unchanged.
  EXPECT_EQ(mime_type_of("text/javascript; charset=utf-8"), "text/javascript");
  EXPECT_EQ(mime_type_of("image/png"), "image/png");
}

}  // namespace
}  // namespace brackwen::shell
