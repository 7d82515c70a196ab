/*
 * Exercises commands at two levels. The first tests call CommandTable::run directly with a fake
 * window that records what reached it; the later ones go through run_invoke, where a command's
 * result becomes an exit status, a reply on standard output and messages or progress on standard
 * error. The front-end tests mostly use small tables built here, so their replies and byte counts
 * are fixed. The launcher's own table is used where its real names and phrases matter.
 */
#include "commands/command_table.h"

#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "commands/invoke_cli.h"
#include "core/job.h"

namespace brackwen::commands {
namespace {

// Stands in for the launcher window. Names of calls are appended to one string without a
// separator, so a test that compares them exactly also notices a second call. A non-empty failure
// makes the calls fail with that text.
class RecordingWindow : public LauncherWindow {
 public:
  Status begin_move_drag() override { return record("drag"); }
  Status minimize() override { return record("minimize"); }
  Status request_close() override { return record("close"); }
  std::string calls;
  std::string failure;

 private:
  Status record(const char* what) {
    // Recorded before the failure check, so a call that fails still shows up in calls.
    calls += what;
    if (!failure.empty()) return fail(failure);
    return {};
  }
};

class NullApplication : public Application {
 public:
  void request_exit(int) override {}
};

struct InvokeOutcome {
  int status;
  std::string out, err;
};

// Runs one command with string streams in place of the standard ones, so a test can check the exit
// status and both outputs separately.
InvokeOutcome invoke(const CommandTable& table, std::string_view name, std::string_view args = "{}",
                     ProgressDisplay display = ProgressDisplay::None) {
  std::ostringstream out, err;
  const int status = run_invoke(table, name, args, out, err, display);
  return {status, out.str(), err.str()};
}

TEST(CommandTable, NamesMatchExactly) {
  const auto& table = launcher_command_table();
  NullApplication application;
  RecordingWindow window;
  // Near misses: other case, a trailing space, empty, and other spellings. The error must quote
  // the name unchanged, including the trailing space.
  for (const char* name : {"Start_window_drag", "start_window_drag ", "", "launcher-status", "shell:window.start_dragging"}) {
    SCOPED_TRACE(name);
    auto reply = table.run(name, application, window);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), std::string("Command ") + name + " not found");
  }
  EXPECT_EQ(window.calls, "");
}

TEST(CommandTable, WindowCommandsReplyNullOrTheirPhrase) {
  const auto& table = launcher_command_table();
  NullApplication application;
  RecordingWindow window;
  struct Case {
    const char* name;
    const char* call;
    const char* phrase;
  };
  const Case cases[] = {{"start_window_drag", "drag", "Could not move launcher: "},
                        {"minimize_launcher", "minimize", "Could not minimize launcher: "},
                        {"close_launcher", "close", "Could not close launcher: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The window is shared by all rows. Without this reset the failure set at the end of one row
    // would break the successful run of the next, and calls would carry over.
    window.calls.clear();
    window.failure.clear();
    auto reply = table.run(c.name, application, window);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->is_null());
    EXPECT_EQ(window.calls, c.call);
    window.failure = "window is gone";
    auto failed = table.run(c.name, application, window);
    ASSERT_FALSE(failed);
    // The message is the command's phrase followed by the window's own error, such as "Could not
    // close launcher: window is gone".
    EXPECT_EQ(failed.error(), std::string(c.phrase) + "window is gone");
  }
}

TEST(InvokeFrontEnd, RepliesFailuresAndUsageErrors) {
  const CommandTable table({
      CommandRow{"answer", NativeArgument::Application,
                 [](Application&) -> Result<Reply> { return Reply{{"ok", true}, {"text", "café"}}; }, nullptr},
      CommandRow{"broken", NativeArgument::Application,
                 [](Application&) -> Result<Reply> { return fail("It broke: because"); }, nullptr},
      CommandRow{"leave", NativeArgument::Application,
                 [](Application& app) -> Result<Reply> {
                   app.request_exit(0);
                   return Reply{{"ok", true}};
                 },
                 nullptr},
  });
  // An argument object with a field the handler never sees is accepted; only its being an object
  // matters here.
  auto answered = invoke(table, "answer", R"({"version":"9.9"})");
  EXPECT_EQ(answered.status, 0);
  EXPECT_EQ(answered.out, "{\"ok\":true,\"text\":\"café\"}\n");
  EXPECT_EQ(answered.err, "");

  auto broken = invoke(table, "broken");
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_EQ(broken.err, "It broke: because\n");

  auto unknown = invoke(table, "Answer");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Command Answer not found\n");

  EXPECT_EQ(invoke(table, "leave").status, 0);
  // Arguments that are valid JSON but not an object count as usage errors too. Status 2 keeps them
  // apart from a command that ran and failed, which gives 1.
  for (const char* bad : {"[]", "not json", "\"text\""}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(invoke(table, "answer", bad).status, 2);
  }
}

// A job that downloads 2,000,000 bytes and succeeds.
const CommandTable kJobTable({
    CommandRow{"job", NativeArgument::Application,
               [](Application&) -> Result<Reply> {
                 job::Scope scope;
                 job::plan(job::Phase::Download, 2'000'000);
                 job::begin(job::Phase::Download, 2'000'000);
                 job::end_phase();
                 job::succeed();
                 return Reply(nullptr);
               },
               nullptr},
});

// The overall figure before the end follows the clock; everything else in the lines is fixed.
std::string clock_free(const std::string& text) {
  // Matches only unfinished figures. "overall":1.0 does not begin with 0., and "Downloading 100 %"
  // has three digits before the space, so the final figures survive the replacement and are
  // compared exactly.
  static const std::regex overall(R"("overall":0\.[0-9]+|Downloading [0-9]{1,2} %)");
  return std::regex_replace(text, overall, "<clock>");
}

// Progress shows on standard error as the caller asked, and a live line is gone before the
// outcome; the reply on standard output is the same either way.
TEST(InvokeFrontEnd, ProgressShowsAsAskedAndNeverMixesWithTheReply) {
  auto silent = invoke(kJobTable, "job");
  EXPECT_EQ(silent.err, "");

  auto lines = invoke(kJobTable, "job", "{}", ProgressDisplay::JsonLines);
  EXPECT_EQ(lines.out, "null\n");
  // The same byte count appears twice at the end: first when the phase is complete with overall
  // still below 1, then with overall at 1.0 once the job has succeeded.
  EXPECT_EQ(clock_free(lines.err),
            "{\"phase\":\"download\",\"done\":0,\"total\":2000000,<clock>}\n"
            "{\"phase\":\"download\",\"done\":2000000,\"total\":2000000,<clock>}\n"
            "{\"phase\":\"download\",\"done\":2000000,\"total\":2000000,\"overall\":1.0}\n");

  auto terminal = invoke(kJobTable, "job", "{}", ProgressDisplay::Terminal);
  EXPECT_EQ(terminal.out, "null\n");
  // Each redraw returns to the line start with \r and erases leftovers of a longer earlier text
  // with the escape sequence \x1b[K. The last pair draws nothing, which leaves the line empty for
  // whatever follows.
  EXPECT_EQ(clock_free(terminal.err),
            "\r<clock> · 0 B of 2.0 MB\x1b[K"
            "\r<clock> · 2.0 MB of 2.0 MB\x1b[K"
            "\rDownloading 100 % · 2.0 MB of 2.0 MB\x1b[K"
            "\r\x1b[K");
}

TEST(InvokeFrontEnd, WindowCommandsFailWithoutAWindow) {
  auto drag = invoke(launcher_command_table(), "start_window_drag");
  EXPECT_EQ(drag.status, 1);
  EXPECT_EQ(drag.err, "Could not move launcher: no launcher window is open\n");
}

}  // namespace
}  // namespace brackwen::commands
