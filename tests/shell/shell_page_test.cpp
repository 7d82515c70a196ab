// The window and bridge seen from a page: a real web view on a small test page, driven with
// page functions and, where only a real pointer will do, with xdotool. Needs a display with a
// window manager (with_display.sh provides one).
#include "shell/shell_app.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/window_commands.h"
#include "core/job.h"
#include "display_tools.h"

namespace brackwen::shell {
namespace {

using namespace std::chrono_literals;
using commands::Application;
using commands::CommandRow;
using commands::CommandTable;
using commands::NativeArgument;
using commands::Reply;
using nlohmann::json;
using testing::drag_pointer;
using testing::page_eval;
using testing::pump_for;
using testing::run_tool;
using testing::ScreenPoint;
using testing::window_place;

// The window handler slot stays null here, and the NativeArgument tag has to agree with the slot
// that is filled. Keep the two together when adding another kind of row.
CommandRow app_row(std::string name, commands::ApplicationHandler handler) {
  return CommandRow{std::move(name), NativeArgument::Application, std::move(handler), nullptr};
}

CommandRow window_row(std::string name, commands::WindowHandler handler) {
  return CommandRow{std::move(name), NativeArgument::Window, nullptr, std::move(handler)};
}

// Takes the rows by value and appends to that copy, so a test that passes an empty list still gets
// the three window commands that the page and the tests call.
std::vector<CommandRow> with_window_commands(std::vector<CommandRow> rows) {
  rows.push_back(window_row("start_window_drag", commands::start_window_drag));
  rows.push_back(window_row("minimize_launcher", commands::minimize_launcher));
  rows.push_back(window_row("close_launcher", commands::close_launcher));
  return rows;
}

// A page helper available to every page function: outcome(name, args, invoke) gives
// {ok, value} or {ok: false, type, error} instead of throwing.
constexpr char kTestPageScript[] = R"js(
window.outcome = async function (name, args, invoke) {
  invoke = invoke || window.__SHELL__.core.invoke;
  try {
    return { ok: true, value: await invoke(name, args) };
  } catch (error) {
    return { ok: false, type: typeof error, error: error };
  }
};
)js";

// The positions are part of the tests, because xdotool clicks by window coordinates. The point
// 60,120 falls on "away" (x 20 to 220, y 100 to 140), 60,180 on "here" (y 160 to 200), 400,30 on
// the bar (y 0 to 60) and 400,340 on the button (x 300 to 500, y 300 to 380). Move an element and
// the matching clicks must move with it. Presses and clicks are counted apart, so a press that
// never becomes a click shows up.
constexpr char kTestPage[] = R"html(<!doctype html>
<html><head><meta charset="utf-8"><title>Brackwen Launcher</title>
<link rel="stylesheet" href="/src/styles.css">
<script type="module" src="/src/main.js"></script>
</head>
<body>
<div id="bar" data-shell-drag-region style="position:absolute;left:0;top:0;width:100%;height:60px;background:#246"></div>
<a id="away" href="https://127.0.0.1:65000/elsewhere" style="position:absolute;left:20px;top:100px;width:200px;height:40px;display:block">away</a>
<a id="here" href="/other.html" style="position:absolute;left:20px;top:160px;width:200px;height:40px;display:block">here</a>
<button id="press" style="position:absolute;left:300px;top:300px;width:200px;height:80px">press</button>
<script>
window.clicks = 0;
window.presses = 0;
document.getElementById('press').addEventListener('click', function () { window.clicks++; });
document.getElementById('press').addEventListener('pointerdown', function () { window.presses++; });
document.getElementById('bar').addEventListener('pointerdown', function (event) {
  if (event.button === 0) window.__SHELL__.core.invoke('start_window_drag', {}).catch(function () {});
});
</script>
</body></html>
)html";

// Holds the files the page may ask for and runs the shell over them. A test adds or clears files
// first, then calls run, which blocks until the shell ends; results are therefore captured by
// reference inside the callback and checked after run returns.
class ShellPageTest : public ::testing::Test {
 protected:
  ShellPageTest() {
    add_file("/index.html", "text/html; charset=utf-8", kTestPage);
    // The module script both defines outcome and sets moduleRan. run waits for the first and
    // several tests read the second, so a page set without this script would leave run polling
    // until the alarm.
    add_file("/src/main.js", "text/javascript; charset=utf-8",
             std::string(kTestPageScript) + "window.moduleRan = true;\n");
    add_file("/src/styles.css", "text/css; charset=utf-8", "body { color: rgb(1, 2, 3); }\n");
    add_file("/other.html", "text/html; charset=utf-8", "<!doctype html><p>other page</p>");
  }

  // Adding a path a second time replaces its type and bytes. Paths begin with a slash, since the
  // lookup in run compares the requested path exactly.
  void add_file(std::string path, std::string type, std::string bytes) {
    files_[path] = {std::move(type), std::move(bytes)};
  }

  // Opens the window on the test page, runs `test` once the page is in, and returns the
  // program's exit status. `test` ends the run by closing the window (or a command does).
  int run(std::vector<CommandRow> rows, std::function<void(ShellSession&)> test) {
    // A web view that never loads would hold the run forever; end the process instead.
    alarm(90);
    // The table and the options live on this stack frame, and the callbacks below refer to this
    // fixture and to the test argument by reference. That holds because run_shell is called, and
    // returns, before the frame goes away.
    CommandTable table(with_window_commands(std::move(rows)));
    ShellOptions options;
    // Looks the path up at the moment of the request. An unknown path gives nullopt, which is how
    // the tests produce a missing file or a page that cannot load.
    options.pages = [this](std::string_view path) -> std::optional<assets::PageFile> {
      auto found = files_.find(std::string(path));
      if (found == files_.end()) return std::nullopt;
      return assets::PageFile{found->first, found->second.first, found->second.second};
    };
    options.on_page_loaded = [&](ShellSession& session) {
      // The module script runs after the load event may fire; wait for it.
      page_eval(session, "while (!window.outcome) await new Promise(r => setTimeout(r, 10)); return true;");
      // Stored before the test body starts, because the bodies build their xdotool and xprop
      // commands from it.
      window_ = session.native_window_id();
      test(session);
    };
    return run_shell(options, table);
  }

  // Maps a path to its content type and then its bytes.
  std::map<std::string, std::pair<std::string, std::string>> files_;
  std::uint64_t window_ = 0;
};

// One page visit collects the outcome of many calls into one object, which is checked after the
// window has closed. The same reply is expected whichever of the three entry points carried the
// call.
TEST_F(ShellPageTest, BridgeResolvesWithJsonAndRejectsWithPlainText) {
  Reply status = Reply::object();
  status["ok"] = true;
  status["installedVersion"] = "1.2.0";
  // These characters are the ones that suffer if a reply is pasted into script text without care:
  // a non-ASCII letter, the U+2028 line separator, double quotes and a closing script tag. The
  // page must get them back unchanged.
  status["message"] = "caf\u00e9 \u2028 \"quoted\" </script>";
  json results;
  const int exit_status = run(
      {app_row("launcher_status", [&](Application&) -> Result<Reply> { return status; }),
       app_row("launch_game", [](Application&) -> Result<Reply> { return fail("Brackwen is not installed."); })},
      [&](ShellSession& session) {
        // The cyclic object cannot be turned into JSON, as JSON.stringify throws on it. The call
        // is still expected to give the plain status reply, as is the one with extra members, so
        // arguments these handlers do not take must not make a call fail.
        results = page_eval(session, R"js(
          const cyclic = {}; cyclic.self = cyclic;
          return {
            status: await outcome('launcher_status', {}),
            statusWithMembers: await outcome('launcher_status', { version: '9.9.9', force: true }),
            statusWithCyclicArgs: await outcome('launcher_status', cyclic),
            viaOlderMember: await outcome('launcher_status', {}, window.__SHELL__.ipc.invoke),
            viaInternals: await outcome('launcher_status', {}, window.__SHELL_INTERNALS__.invoke),
            unknown: await outcome('no_such_command', {}),
            capitalised: await outcome('Launcher_status', {}),
            shellFacility: await outcome('shell:window.start_dragging', {}),
            linkOpener: await outcome('shell:opener.open_url', {}),
            failing: await outcome('launch_game', {}),
            windowCommand: await outcome('start_window_drag', {}),
          };)js");
        session.close();
      });
  EXPECT_EQ(exit_status, 0);

  // The reply goes through its text form, so that what is compared is a plain json value like the
  // one the page sent back.
  const json resolved = {{"ok", true}, {"value", json::parse(status.dump())}};
  // Each key names a member of the object built in the page. A name that is merely unknown,
  // including one that differs in case, is reported as not found, while the names starting with
  // "shell:" get the ACL message instead.
  const struct {
    const char* key;
    json expected;
  } cases[] = {
      {"status", resolved},
      {"statusWithMembers", resolved},
      {"statusWithCyclicArgs", resolved},
      {"viaOlderMember", resolved},
      {"viaInternals", resolved},
      {"unknown", {{"ok", false}, {"type", "string"}, {"error", "Command no_such_command not found"}}},
      {"capitalised", {{"ok", false}, {"type", "string"}, {"error", "Command Launcher_status not found"}}},
      {"shellFacility",
       {{"ok", false}, {"type", "string"}, {"error", "Command shell:window.start_dragging not allowed by ACL"}}},
      {"linkOpener", {{"ok", false}, {"type", "string"}, {"error", "Command shell:opener.open_url not allowed by ACL"}}},
      {"failing", {{"ok", false}, {"type", "string"}, {"error", "Brackwen is not installed."}}},
      {"windowCommand", {{"ok", true}, {"value", nullptr}}},
  };
  for (const auto& c : cases) {
    // All rows share one EXPECT line, so the trace is what tells which call failed.
    SCOPED_TRACE(c.key);
    EXPECT_EQ(results[c.key], c.expected);
  }
}

TEST_F(ShellPageTest, CallsSentAtOnceAreAnsweredOneAfterTheOther) {
  std::mutex mutex;
  std::vector<std::string> log;
  // Makes a handler that notes its start and end around some work. The name and the duration are
  // copied because the handler outlives this call; the mutex and the log are shared by reference.
  auto logged = [&](std::string name, std::chrono::milliseconds work) {
    return [&, name, work](Application&) -> Result<Reply> {
      {
        // The inner block releases the lock before the sleep. Holding it throughout would make an
        // overlapping call wait here, and the log would look orderly even if the calls ran side by
        // side.
        std::lock_guard lock(mutex);
        log.push_back("start " + name);
      }
      std::this_thread::sleep_for(work);
      std::lock_guard lock(mutex);
      log.push_back("end " + name);
      return Reply{{"name", name}};
    };
  };
  json results;
  run({app_row("launcher_manifest", logged("launcher_manifest", 300ms)),
       app_row("launcher_status", logged("launcher_status", 0ms))},
      [&](ShellSession& session) {
        // Both calls are issued before either is awaited. The first works for 300 ms and the
        // second for none, so if they ran in parallel the status call would finish first and order
        // would be reversed.
        results = page_eval(session, R"js(
          const order = [];
          const invoke = window.__SHELL__.core.invoke;
          const [manifest, status] = await Promise.all([
            invoke('launcher_manifest', {}).then(v => { order.push('manifest'); return v; }),
            invoke('launcher_status', {}).then(v => { order.push('status'); return v; }),
          ]);
          return { order, manifest, status };)js");
        session.close();
      });
  // A list of two plain strings becomes a JSON array, while the doubled braces in the next checks
  // make an object with one member.
  EXPECT_EQ(results["order"], json({"manifest", "status"}));
  EXPECT_EQ(results["manifest"], json({{"name", "launcher_manifest"}}));
  EXPECT_EQ(results["status"], json({{"name", "launcher_status"}}));
  EXPECT_EQ(log, (std::vector<std::string>{"start launcher_manifest", "end launcher_manifest", "start launcher_status",
                                           "end launcher_status"}));
}

TEST_F(ShellPageTest, WindowAnswersWhileALongCommandRuns) {
  json results;
  run({app_row("install_game",
               [](Application&) -> Result<Reply> {
                 std::this_thread::sleep_for(1500ms);
                 return Reply{{"ok", true}};
               })},
      [&](ShellSession& session) {
        // The 100 ms pause lets the install get under way before the window command is sent. Had
        // that command queued behind the 1500 ms install, windowAt would come out near 1500 and
        // break the 1000 limit below. The frame counter reschedules itself until installedAt is
        // set, so it covers the rest of the install and then stops.
        results = page_eval(session, R"js(
          const invoke = window.__SHELL__.core.invoke;
          const started = performance.now();
          let installedAt = null;
          const install = invoke('install_game', {}).then(() => { installedAt = performance.now() - started; });
          await new Promise(r => setTimeout(r, 100));
          const windowReply = await invoke('start_window_drag', {});
          const windowAt = performance.now() - started;
          let frames = 0;
          const count = () => { frames++; if (installedAt === null) requestAnimationFrame(count); };
          requestAnimationFrame(count);
          await install;
          return { windowReply, windowAt, installedAt, frames };)js");
        session.close();
      });
  EXPECT_EQ(results["windowReply"], nullptr);
  EXPECT_LT(results["windowAt"].get<double>(), 1000.0) << "the window command waited for the install";
  // Slightly under the 1500 ms sleep to leave room for timing slack, yet high enough to prove that
  // the install was still running when the window command was answered.
  EXPECT_GE(results["installedAt"].get<double>(), 1400.0);
  // The page keeps painting (its progress bar keeps moving) while the install runs.
  EXPECT_GT(results["frames"].get<int>(), 10);
}

TEST_F(ShellPageTest, JobProgressReachesThePageAsWindowEventsWhileTheJobRuns) {
  json results;
  run({app_row("install_game",
               [](Application&) -> Result<Reply> {
                 // The handler plans all three phases before it begins the first. It then moves
                 // from one phase straight to the next, holding each for 300 ms so that the page
                 // has time to see it, and ends just the last one explicitly.
                 job::Scope scope;
                 job::plan(job::Phase::Download, 1000);
                 job::plan(job::Phase::Unpack, 2000);
                 job::plan(job::Phase::Verify, 1000);
                 for (const auto [phase, total] : {std::pair{job::Phase::Download, 1000},
                                                   std::pair{job::Phase::Unpack, 2000},
                                                   std::pair{job::Phase::Verify, 1000}}) {
                   job::begin(phase, total);
                   std::this_thread::sleep_for(300ms);
                 }
                 job::end_phase();
                 // Keeps the command unanswered a little longer, so the event that shows the
                 // verify phase full can reach the page ahead of the reply.
                 std::this_thread::sleep_for(300ms);
                 return Reply{{"ok", true}};
               })},
      [&](ShellSession& session) {
        // The listener is in place before the command is sent, so the first events are not missed.
        // Each event is stored as a copy of its detail together with the value of replied at that
        // moment.
        results = page_eval(session, R"js(
          const events = [];
          let replied = false;
          window.addEventListener('brackwen:progress', (event) => events.push({ ...event.detail, replied }));
          await window.__SHELL__.core.invoke('install_game', {});
          replied = true;
          return events;)js");
        session.close();
      });
  // Stops here if the page returned something else, since the loop below indexes each element as
  // an event.
  ASSERT_TRUE(results.is_array()) << results;
  std::vector<std::string> phases;
  for (const json& event : results) {
    EXPECT_EQ(event["replied"], false) << "an event came after the reply: " << event;
    // Folds runs of the same phase into one entry: download, download, unpack becomes download,
    // unpack. Going back to an earlier phase would add an entry and fail the comparison.
    if (phases.empty() || phases.back() != event["phase"]) phases.push_back(event["phase"]);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"download", "unpack", "verify"}));
  ASSERT_FALSE(results.empty());
  // A copy, because overall depends on the clock and is erased after its range check; what remains
  // can then be compared exactly. The emptiness check above must come first, as back on an empty
  // array is undefined.
  json last = results.back();
  // The share of the expected time follows the clock; the page sees it short of the whole.
  const double overall = last["overall"].get<double>();
  EXPECT_GT(overall, 0.5);
  EXPECT_LT(overall, 1.0);
  last.erase("overall");
  EXPECT_EQ(last, (json{{"phase", "verify"}, {"done", 1000}, {"total", 1000}, {"replied", false}}));
}

TEST_F(ShellPageTest, ServesPageFilesWithTheirTypesFromItsOwnOrigin) {
  add_file("/manifest.local.json", "application/json", R"({"productName":"Brackwen"})");
  json results;
  run({}, [&](ShellSession& session) {
    // The two-argument then turns both results of the missing file into text: a response of any
    // status gives "status N" and a rejected fetch gives "failed". The test expects the rejection.
    results = page_eval(session, R"js(
      const manifest = await fetch('/manifest.local.json');
      const missing = await fetch('/no-such-file.txt').then(r => 'status ' + r.status, e => 'failed');
      return {
        origin: location.href,
        moduleRan: window.moduleRan === true,
        colour: getComputedStyle(document.body).color,
        manifestType: manifest.headers.get('content-type'),
        manifest: await manifest.json(),
        missing,
      };)js");
    session.close();
  });
  EXPECT_EQ(results["origin"], "brackwen://launcher/index.html");
  EXPECT_EQ(results["moduleRan"], true) << "module script refused: wrong content type?";
  EXPECT_EQ(results["colour"], "rgb(1, 2, 3)") << "style sheet refused: wrong content type?";
  EXPECT_EQ(results["manifestType"], "application/json");
  EXPECT_EQ(results["manifest"], json({{"productName", "Brackwen"}}));
  EXPECT_EQ(results["missing"], "failed");
}

TEST_F(ShellPageTest, PageNeverLeavesItsOriginAndOpensNoWindow) {
  json scripted;
  json clicked;
  std::string windows_after;
  run({}, [&](ShellSession& session) {
    // Both popups must come back as null. The half second after the assignment to location.href
    // gives a navigation time to happen before the address is read.
    scripted = page_eval(session, R"js(
      const popup = window.open('https://127.0.0.1:65000/popup', '_blank');
      const sameOriginPopup = window.open('/other.html', '_blank');
      location.href = 'https://127.0.0.1:65000/elsewhere';
      await new Promise(r => setTimeout(r, 500));
      return { href: location.href, popup: popup === null, sameOriginPopup: sameOriginPopup === null };)js");

    // A person's Ctrl-click on each link, a middle click, and a plain click on the outside link.
    const std::string window = std::to_string(window_);
    // The coordinates are relative to the window, so its place on the screen does not matter.
    // Ctrl-click and middle click are the gestures that ask a browser for a new window; the pump
    // after each lets the shell handle the events before the next one.
    run_tool("xdotool mousemove --window " + window + " 60 120 keydown ctrl click 1 keyup ctrl");
    pump_for(300ms);
    run_tool("xdotool mousemove --window " + window + " 60 180 keydown ctrl click 1 keyup ctrl");
    pump_for(300ms);
    run_tool("xdotool mousemove --window " + window + " 60 180 click 2");
    pump_for(300ms);
    run_tool("xdotool mousemove --window " + window + " 60 120 click 1");
    pump_for(700ms);
    clicked = page_eval(session, "return { href: location.href, moduleRan: window.moduleRan === true };");
    // Must run before the close, while the window still exists. xdotool prints one window id per
    // line, so the newline count below is the number of visible windows this process owns.
    windows_after = run_tool("xdotool search --onlyvisible --pid " + std::to_string(getpid()));
    session.close();
  });
  EXPECT_EQ(scripted, json({{"href", "brackwen://launcher/index.html"}, {"popup", true}, {"sameOriginPopup", true}}));
  // Still the same document: a reload or navigation would have lost nothing visible but the flag.
  EXPECT_EQ(clicked, json({{"href", "brackwen://launcher/index.html"}, {"moduleRan", true}}));
  EXPECT_EQ(std::count(windows_after.begin(), windows_after.end(), '\n'), 1) << windows_after;
}

TEST_F(ShellPageTest, DragMovesTheWindowAndThePageStillTakesPressesAfterwards) {
  struct Step {
    ScreenPoint before;
    ScreenPoint after;
  };
  std::vector<Step> drags;
  json pressed;
  run({}, [&](ShellSession& session) {
    const std::string window = std::to_string(window_);
    // Two moves in a row: the second only starts if the page saw the first one's button go up.
    for (int round = 0; round < 2; ++round) {
      Step step;
      step.before = window_place(window_);
      // Starts at 400,30, inside the drag bar. The shift expected below, 120 by 60, is six times
      // the 20 by 10 given here. Each round records its own starting place, so the second is
      // measured from where the first ended.
      drag_pointer(window_, 400, 30, 20, 10, pump_for);
      step.after = window_place(window_);
      drags.push_back(step);
    }
    // The button has its own pointerdown counter, which the drags on the bar do not touch. Exactly
    // one press and one click therefore means that this click arrived whole.
    run_tool("xdotool mousemove --window " + window + " 400 340 click 1");
    pump_for(300ms);
    pressed = page_eval(session, "return { presses: window.presses, clicks: window.clicks };");
    session.close();
  });
  // Without this, an empty list would let the loop below pass with nothing checked.
  ASSERT_EQ(drags.size(), 2u);
  for (const auto& step : drags) {
    EXPECT_EQ(step.after.x - step.before.x, 120);
    EXPECT_EQ(step.after.y - step.before.y, 60);
  }
  EXPECT_EQ(pressed, json({{"presses", 1}, {"clicks", 1}})) << "the page still thought the button was held";
}

TEST_F(ShellPageTest, MinimiseCommandIconifiesTheWindow) {
  json reply;
  std::string state;
  run({}, [&](ShellSession& session) {
    reply = page_eval(session, "return await outcome('minimize_launcher', {});");
    // The reply does not show that the window is iconified yet. The window manager does that on
    // its own time and records it in WM_STATE, so the test waits before reading the property.
    pump_for(500ms);
    state = run_tool("xprop -id " + std::to_string(window_) + " WM_STATE");
    session.close();
  });
  EXPECT_EQ(reply, json({{"ok", true}, {"value", nullptr}}));
  EXPECT_NE(state.find("Iconic"), std::string::npos) << state;
}

TEST_F(ShellPageTest, CloseCommandAnswersNullThenTheProgramEndsWithZero) {
  // Atomic, so the handler may set it from whichever thread it runs on.
  std::atomic<bool> page_saw_null{false};
  const int exit_status =
      run({window_row("note_closed_with_null",
                      [&](commands::LauncherWindow&) -> Status {
                        page_saw_null = true;
                        return {};
                      })},
          [&](ShellSession& session) {
            // The script returns true without waiting for the close, so this evaluation does not
            // depend on a window that is about to go. The second command is sent just when the
            // first answered null, and its handler sets the flag, so the flag also shows that a
            // call made from the close reply still gets through.
            page_eval(session, R"js(
              window.__SHELL__.core.invoke('close_launcher', {}).then(value => {
                if (value === null) window.__SHELL__.core.invoke('note_closed_with_null', {});
              });
              return true;)js");
            // No close from the test: the command alone must end the run.
          });
  EXPECT_EQ(exit_status, 0);
  EXPECT_TRUE(page_saw_null);
}

TEST_F(ShellPageTest, ExitRequestEndsTheProgramWithItsStatusOnceTheReplyIsIn) {
  std::atomic<bool> reply_seen{false};
  const int exit_status =
      run({app_row("install_launcher_update",
                   [](Application& app) -> Result<Reply> {
                     // The exit is requested before the handler has returned its reply. The run
                     // must nevertheless deliver that reply, and the follow-up call the page makes
                     // on seeing it, before it ends with 7.
                     app.request_exit(7);
                     return Reply{{"ok", true}, {"message", "Starting the launcher installer"}};
                   }),
           window_row("note_update_reply",
                      [&](commands::LauncherWindow&) -> Status {
                        reply_seen = true;
                        return {};
                      })},
          [&](ShellSession& session) {
            // Nothing here closes the window, so the exit request has to end the run by itself;
            // otherwise the alarm would.
            page_eval(session, R"js(
              window.__SHELL__.core.invoke('install_launcher_update', {}).then(value => {
                if (value.ok) window.__SHELL__.core.invoke('note_update_reply', {});
              });
              return true;)js");
          });
  EXPECT_EQ(exit_status, 7);
  EXPECT_TRUE(reply_seen);
}

TEST_F(ShellPageTest, EndsWithStatus101WhenThePageCannotBeShown) {
  // With no files left, the lookup answers nullopt even for the start page.
  files_.clear();
  bool loaded = false;
  ::testing::internal::CaptureStderr();
  // The callback is not expected to run. It still closes the session, so a page that did load
  // would fail the checks below instead of holding the run until the alarm.
  const int exit_status = run({}, [&](ShellSession& session) {
    loaded = true;
    session.close();
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(exit_status, 101);
  EXPECT_FALSE(loaded);
  // Matches the fixed beginning of the message; the reason that follows the colon is left open.
  EXPECT_NE(err.find("error while running Brackwen launcher: could not load the launcher page: "), std::string::npos)
      << err;
}

}  // namespace
}  // namespace brackwen::shell
