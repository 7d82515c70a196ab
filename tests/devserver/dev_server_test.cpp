/*
 * Runs a real DevServer on a loopback port and talks to it over HTTP, then checks the parsing of
 * its command-line arguments. A base fixture owns the command table, the server and the thread
 * that serves; the derived fixtures supply the commands as lambdas, some of which report back
 * through fixture members. A request thus travels from the client through the server's checks to a
 * lambda, and its reply or failure comes back as JSON. The order is fixed: bind, serve on another
 * thread, send requests, stop, wait.
 */
#include "devserver/dev_server.h"

#include <httplib.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assets/page_files.h"
#include "core/job.h"

namespace brackwen::devserver {
namespace {

using commands::Application;
using commands::CommandRow;
using commands::CommandTable;
using commands::NativeArgument;
using commands::Reply;

CommandRow row(std::string name, commands::ApplicationHandler handler) {
  return CommandRow{std::move(name), NativeArgument::Application, std::move(handler), nullptr};
}

// Serves a table of commands on a free loopback port for the length of one test.
class ServedTableTest : public ::testing::Test {
 protected:
  // The server is built from table_, so table_ must stay declared before server_: members are
  // initialized in declaration order and destroyed in reverse.
  explicit ServedTableTest(std::vector<CommandRow> rows) : table_(std::move(rows)), server_(table_) {}

  void SetUp() override {
    // Port 0 lets the system pick a free port. It is stored before serving starts, since clients
    // and Host headers are built from it.
    auto port = server_.bind(0);
    ASSERT_TRUE(port.has_value()) << port.error();
    port_ = *port;
    // serve() occupies its thread until the server stops, and its return value is kept in the
    // future.
    serving_ = std::async(std::launch::async, [this] { return server_.serve(); });
  }

  void TearDown() override {
    // The future is not valid when bind failed and nothing was started, or when a test has already
    // collected the result with get(). Otherwise the thread must end here, before derived members
    // used by the command lambdas are destroyed.
    if (serving_.valid()) {
      server_.stop();
      serving_.wait();
    }
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    return c;
  }

  // Parses without exceptions: a body that is not JSON gives a discarded value, which fails the
  // comparisons. The result is dereferenced, so callers check that the request succeeded first.
  static nlohmann::json body_of(const httplib::Result& result) {
    return nlohmann::json::parse(result->body, nullptr, false);
  }

  CommandTable table_;
  DevServer server_;
  int port_ = 0;
  std::future<int> serving_;
};

// A table with some of the launcher's commands: one that fails, one that ends the program, one
// slow one to show that commands never overlap, and no repair_game at all.
class DevServerTest : public ServedTableTest {
 protected:
  // The lambda captures this while the base class is being built, before running_ and max_running_
  // exist. That works because it touches them only when a request arrives, after SetUp.
  DevServerTest()
      : ServedTableTest({
            row("launcher_manifest",
                [](Application&) -> Result<Reply> { return Reply{{"productName", "Served"}}; }),
            row("launcher_status",
                [this](Application&) -> Result<Reply> {
                  // Counts itself in, keeps the highest count seen and then lingers for 60 ms, so
                  // a second command let in meanwhile would raise the maximum to 2.
                  const int running = ++running_;
                  max_running_ = std::max(max_running_.load(), running);
                  std::this_thread::sleep_for(std::chrono::milliseconds(60));
                  --running_;
                  return Reply{{"ok", true}, {"gameExists", false}};
                }),
            row("install_game",
                [](Application&) -> Result<Reply> { return fail("Could not read install state: boom"); }),
            row("launch_game",
                [](Application&) -> Result<Reply> {
                  return Reply{{"ok", true}, {"message", "Brackwen started"}, {"gamePath", "/g"}};
                }),
            row("install_launcher_update",
                [](Application& app) -> Result<Reply> {
                  // The exit is requested before the reply is returned, so the server must still
                  // deliver that reply before it ends.
                  app.request_exit(0);
                  return Reply{{"ok", true}, {"message", "Launcher installer started"}};
                }),
        }) {}

  std::atomic<int> running_{0};
  std::atomic<int> max_running_{0};
};

TEST_F(DevServerTest, AnswersOnlyHostsNamingLoopbackWithItsPort) {
  const std::string port = std::to_string(port_);
  struct Case {
    std::string host;
    int status;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + port, 200},     {"localhost:" + port, 200},  {"LocalHost:" + port, 200},
      {"127.0.0.1", 403},             {"localhost", 403},          {"localhost:1", 403},
      {"evil.example:" + port, 403},  {"localhost.evil.example:" + port, 403},
      {"127.0.0.2:" + port, 403},     {"[::1]:" + port, 403},      {"", 403},
  };
  auto c = client();
  for (const Case& test : cases) {
    SCOPED_TRACE("Host: " + test.host);
    auto result = c.Get("/launcher/index.html", {{"Host", test.host}});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, test.status);
    if (test.status == 403) {
      EXPECT_EQ(body_of(result)["ok"], false);
    }
  }
  // A refused host reaches no command either.
  auto refused = c.Post("/__launcher_api/launch", {{"Host", "evil.example:" + port}}, "{}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
}

// The media type is matched as a whole, ignoring case and any parameters after the semicolon:
// "application/json; charset=utf-8" passes, while "application/jsonx" must not pass as a prefix
// match.
TEST_F(DevServerTest, PostsMustCarryJson) {
  struct Case {
    std::string content_type;
    int status;
  };
  const std::vector<Case> cases = {
      {"application/json", 200},
      {"application/json; charset=utf-8", 200},
      {"Application/JSON", 200},
      {"text/plain", 415},
      {"application/x-www-form-urlencoded", 415},
      {"multipart/form-data; boundary=x", 415},
      {"application/jsonx", 415},
  };
  auto c = client();
  for (const Case& test : cases) {
    SCOPED_TRACE("Content-Type: " + test.content_type);
    auto result = c.Post("/__launcher_api/launch", "{}", test.content_type.c_str());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, test.status);
    const auto body = body_of(result);
    // Refusals carry a JSON body as well, with ok false; the accepted posts show the launch
    // command's own ok true.
    EXPECT_EQ(body["ok"], test.status == 200);
  }
  // A post with neither body nor content type is refused in the same way.
  auto bare = c.Post("/__launcher_api/launch");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->status, 415);
}

TEST_F(DevServerTest, ServesTheEmbeddedPageAndTheEffectiveManifest) {
  struct Case {
    std::string path;
    std::string file;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"/launcher/", "/index.html", "text/html"},
      {"/launcher/index.html", "/index.html", "text/html"},
      {"/launcher/src/main.js", "/src/main.js", "text/javascript"},
      {"/launcher/src/styles.css", "/src/styles.css", "text/css"},
      {"/launcher/assets/login_background.png", "/assets/login_background.png", "image/png"},
  };
  auto c = client();
  for (const Case& test : cases) {
    SCOPED_TRACE(test.path);
    auto result = c.Get(test.path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    // rfind with position 0 tests for a prefix, so "text/html; charset=utf-8" satisfies
    // "text/html".
    EXPECT_EQ(result->get_header_value("Content-Type").rfind(test.type, 0), 0u)
        << result->get_header_value("Content-Type");
    EXPECT_TRUE(result->body == assets::find_page_file(test.file)->bytes);
  }

  // The manifest is the reply of the launcher_manifest command, not the embedded file of that
  // name, so it shows the fixture's "Served".
  auto manifest = c.Get("/launcher/manifest.local.json");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->status, 200);
  EXPECT_EQ(manifest->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(body_of(manifest), nlohmann::json({{"productName", "Served"}}));

  for (const char* missing : {"/launcher/nothing.js", "/launcher/../index.html", "/launcher/assets/",
                              "/index.html", "/launcher/assets/make_login_background.py"}) {
    SCOPED_TRACE(missing);
    auto result = c.Get(missing);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 404);
  }
}

// Separates the ways a request can fail: a command that reports an error or is absent from the
// table gives 500 with its message, a known endpoint with the wrong method gives 405, and an
// unknown endpoint gives 404. Repair has an endpoint, but this fixture's table has no repair_game,
// hence its 500.
TEST_F(DevServerTest, CommandRepliesAndFailures) {
  auto c = client();

  auto status = c.Get("/__launcher_api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(body_of(status), nlohmann::json({{"ok", true}, {"gameExists", false}}));

  struct Case {
    std::string path;
    int status;
    std::string message;
  };
  const std::vector<Case> failures = {
      {"/__launcher_api/install", 500, "Could not read install state: boom"},
      {"/__launcher_api/repair", 500, "Command repair_game not found"},
  };
  for (const Case& test : failures) {
    SCOPED_TRACE(test.path);
    auto result = c.Post(test.path, "{\"version\":\"9\"}", "application/json");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, test.status);
    EXPECT_EQ(body_of(result), nlohmann::json({{"ok", false}, {"message", test.message}}));
  }

  auto wrong_method = c.Get("/__launcher_api/install");
  ASSERT_TRUE(wrong_method);
  EXPECT_EQ(wrong_method->status, 405);
  auto unknown = c.Post("/__launcher_api/uninstall", "{}", "application/json");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(body_of(unknown)["ok"], false);
}

// Four clients ask at once. Run one after another, the commands take about 4 * 60 = 240 ms, far
// below the client's 10-second read timeout.
TEST_F(DevServerTest, CommandsNeverOverlap) {
  std::vector<std::future<int>> requests;
  for (int i = 0; i < 4; ++i) {
    requests.push_back(std::async(std::launch::async, [this] {
      auto result = client().Get("/__launcher_api/status");
      return result ? result->status : -1;
    }));
  }
  for (auto& request : requests) EXPECT_EQ(request.get(), 200);
  EXPECT_EQ(max_running_.load(), 1);
}

TEST_F(DevServerTest, LauncherUpdateRepliesThenEndsTheServer) {
  auto result = client().Post("/__launcher_api/launcher-update", "{}", "application/json");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(body_of(result)["message"], "Launcher installer started");
  // Nobody calls stop() here, so the server has to end by itself. The bounded wait turns a server
  // that keeps running into a failure instead of a get() that blocks.
  ASSERT_EQ(serving_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // get() also leaves the future invalid, which makes TearDown skip stopping the server a second
  // time.
  EXPECT_EQ(serving_.get(), 0);
}

// A server whose install runs until it is cancelled, the way the launcher's does, plus the
// cancel command itself.
class DevServerJobTest : public ServedTableTest {
 protected:
  DevServerJobTest()
      : ServedTableTest({
            row("install_game",
                [this](Application&) -> Result<Reply> {
                  job::Scope scope;
                  // A promise can be fulfilled only once, so a test may run this install a single
                  // time.
                  install_started_.set_value();
                  // Polls for at most 500 * 10 ms = 5 seconds. An install that no one cancels then
                  // ends with a different message, so the test fails rather than hangs.
                  for (int i = 0; i < 500 && !job::cancel_requested(); ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                  }
                  if (job::cancel_requested()) return fail("Installation cancelled.");
                  return fail("the install was never cancelled");
                }),
            row(std::string(commands::kCancelJobCommand),
                [](Application&) -> Result<Reply> {
                  job::request_cancel();
                  return Reply(nullptr);
                }),
        }) {}

  std::promise<void> install_started_;
};

TEST_F(DevServerJobTest, CancelIsAnsweredWhileTheJobRunsAndStopsIt) {
  // The install request does not return until its job ends, so it needs its own thread while the
  // cancel request is sent from this one.
  auto install = std::async(std::launch::async, [this] {
    return client().Post("/__launcher_api/install", "{}", "application/json");
  });
  // Waits until the job's scope exists; a cancel sent earlier would find no job to stop.
  ASSERT_EQ(install_started_.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);

  auto cancel = client().Post("/__launcher_api/cancel_job", "{}", "application/json");
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->status, 200);
  // Shows that the cancel is answered at once with the null reply, outside the rule that commands
  // run one at a time. The install ends as an ordinary command failure, with status 500.
  EXPECT_EQ(cancel->body, "null");
  auto installed = install.get();
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->status, 500);
  EXPECT_EQ(body_of(installed), nlohmann::json({{"ok", false}, {"message", "Installation cancelled."}}));

  // With nothing running it is a no-op that still answers.
  auto idle = client().Post("/__launcher_api/cancel_job", "{}", "application/json");
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->status, 200);
}

TEST_F(DevServerJobTest, ProgressStreamsReachEveryListenerAndEndWhenTheServerStops) {
  // One streaming client. The request thread writes connected and received while the test thread
  // reads them, so the flag is atomic and the text is guarded by the mutex.
  struct Listener {
    std::atomic<bool> connected{false};
    std::mutex mutex;
    std::string received;
    std::future<httplib::Result> request;
  };
  const auto has_data = [](Listener& listener) {
    std::lock_guard lock(listener.mutex);
    return listener.received.find("data: ") != std::string::npos;
  };
  // The stream is guarded like every other endpoint.
  auto foreign = client().Get("/__launcher_api/events", {{"Host", "evil.example:" + std::to_string(port_)}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);

  // Listeners hold a mutex and an atomic and cannot be moved; the array builds them in place, and
  // the request threads keep references to them.
  std::array<Listener, 2> listeners;
  for (Listener& listener : listeners) {
    listener.request = std::async(std::launch::async, [this, &listener] {
      return client().Get(
          "/__launcher_api/events", {},
          [&listener](const httplib::Response& response) {
            EXPECT_EQ(response.get_header_value("Content-Type"), "text/event-stream");
            listener.connected = true;
            // Returning true tells the client to carry on reading; false would cancel the request.
            return true;
          },
          [&listener](const char* data, size_t length) {
            std::lock_guard lock(listener.mutex);
            listener.received.append(data, length);
            return true;
          });
    });
  }
  // Waits up to 5 seconds for both streams to open, so that the job below starts with both
  // listeners connected.
  for (int i = 0; i < 500 && !(listeners[0].connected && listeners[1].connected); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(listeners[0].connected && listeners[1].connected);

  {
    job::Scope scope;
    job::plan(job::Phase::Unpack, 2000);
    // begin is repeated until both listeners have received an event, so the test does not depend
    // on a single event reaching both. Its figures are the same each time: 0 of 2000.
    for (int i = 0; i < 500 && !(has_data(listeners[0]) && has_data(listeners[1])); ++i) {
      job::begin(job::Phase::Unpack, 2000);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The streams are still open at this point, and stopping the server has to end them. The job's
  // scope has already closed.
  server_.stop();
  for (Listener& listener : listeners) {
    ASSERT_EQ(listener.request.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // get() returns after the request thread has finished, so received can be read below without
    // the lock.
    EXPECT_TRUE(listener.request.get());
    // Events end with a blank line. The + 2 keeps that terminator, so the comparison covers the
    // framing of the first event as well.
    const std::string first = listener.received.substr(0, listener.received.find("\n\n") + 2);
    // The overall figure follows the clock; the event around it is fixed.
    EXPECT_EQ(std::regex_replace(first, std::regex(R"("overall":[0-9.e-]+)"), "\"overall\":_"),
              "data: {\"phase\":\"unpack\",\"done\":0,\"total\":2000,\"overall\":_}\n\n");
  }
}

// No arguments give the default port 4719. Both "--port 8080" and "--port=65535" are accepted and
// 0 is allowed, while a missing or empty value, trailing characters as in "80x", 65536 and a bare
// number are usage errors.
TEST(ServeArguments, PortOptions) {
  struct Case {
    std::vector<std::string> arguments;
    int port;  // -1: a usage error
  };
  const std::vector<Case> cases = {
      {{}, 4719},
      {{"--port", "0"}, 0},
      {{"--port", "8080"}, 8080},
      {{"--port=65535"}, 65535},
      {{"--port"}, -1},
      {{"--port", ""}, -1},
      {{"--port", "http"}, -1},
      {{"--port", "65536"}, -1},
      {{"--port", "-1"}, -1},
      {{"--port", "80x"}, -1},
      {{"--verbose"}, -1},
      {{"4719"}, -1},
  };
  for (const Case& test : cases) {
    std::string trace;
    for (const auto& argument : test.arguments) trace += argument + " ";
    SCOPED_TRACE(trace);
    std::vector<char*> argv;
    // The pointers borrow the strings in test.arguments, which outlive the call. No program name
    // is put in front, so the first case passes a count of 0.
    for (const auto& argument : test.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    auto options = parse_serve_arguments(static_cast<int>(argv.size()), argv.data());
    if (test.port < 0) {
      ASSERT_FALSE(options.has_value());
      EXPECT_FALSE(options.error().empty());
    } else {
      ASSERT_TRUE(options.has_value()) << options.error();
      EXPECT_EQ(options->port, test.port);
    }
  }
}

}  // namespace
}  // namespace brackwen::devserver
