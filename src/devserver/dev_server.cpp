#include "devserver/dev_server.h"

#include <httplib.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "assets/page_files.h"
#include "devserver/progress_broadcast.h"

namespace brackwen::devserver {
namespace {

constexpr const char* kJsonType = "application/json";
constexpr std::string_view kPagePrefix = "/launcher/";
constexpr std::string_view kProgressEventsPath = "/__launcher_api/events";
// How long a progress stream stays silent before it sends a comment line, which finds out when
// the page has gone and frees the server thread the stream holds.
constexpr std::chrono::milliseconds kStreamHeartbeat{2000};
constexpr std::string_view kStreamHeartbeatFrame = ":\n\n";

// The requests the page's development fallback sends in place of the native bridge.
struct Endpoint {
  std::string_view path;
  std::string_view method;
  std::string_view command;
};

constexpr Endpoint kEndpoints[] = {
    {"/__launcher_api/status", "GET", "launcher_status"},
    {"/__launcher_api/install", "POST", "install_game"},
    {"/__launcher_api/repair", "POST", "repair_game"},
    {"/__launcher_api/launch", "POST", "launch_game"},
    {"/__launcher_api/launcher-update", "POST", "install_launcher_update"},
    {"/__launcher_api/cancel_job", "POST", "cancel_job"},
};

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

Result<int> parse_port(std::string_view text) {
  int port = -1;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, port);
  if (text.empty() || error != std::errc() || stop != end || port < 0 || port > 65535) {
    return fail("invalid port '" + std::string(text) + "'");
  }
  return port;
}

// Hosts are compared without case, as browsers may send them either way; the port must be the
// one this server listens on.
bool is_allowed_host(std::string_view host, int port) {
  const std::string suffix = ":" + std::to_string(port);
  if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix) return false;
  const std::string name = ascii_lower(host.substr(0, host.size() - suffix.size()));
  return name == "127.0.0.1" || name == "localhost";
}

// "application/json", in any case, with or without parameters such as a charset.
bool is_json_content_type(std::string_view value) {
  return ascii_lower(trim(value.substr(0, value.find(';')))) == kJsonType;
}

std::string to_json_text(const commands::Reply& reply) {
  return reply.dump(-1, ' ', false, commands::Reply::error_handler_t::replace);
}

void send_failure(httplib::Response& response, int status, const std::string& message) {
  commands::Reply body;
  body["ok"] = false;
  body["message"] = message;
  response.status = status;
  response.set_content(to_json_text(body), kJsonType);
}

// False, with a 405 answer naming the one method the path takes, when `request` uses another.
bool allows_method(const httplib::Request& request, std::string_view method, httplib::Response& response) {
  if (request.method == method) return true;
  response.set_header("Allow", std::string(method));
  send_failure(response, 405, request.path + " answers " + std::string(method) + " only");
  return false;
}

void redirect_to_page(const httplib::Request&, httplib::Response& response) {
  response.set_redirect(std::string(kPagePrefix), 302);
}

// Stands in for the running program while a command runs: an exit request stops the server
// once the reply has gone out.
class ServerApplication : public commands::Application {
 public:
  void request_exit(int status) override {
    exit_requested_ = true;
    status_ = status;
  }
  bool exit_requested() const { return exit_requested_; }
  int status() const { return status_; }

 private:
  bool exit_requested_ = false;
  int status_ = 0;
};

// The page never sends window commands to this server; if a table routes one here it fails.
class NoWindow : public commands::LauncherWindow {
 public:
  Status begin_move_drag() override { return fail(kReason); }
  Status minimize() override { return fail(kReason); }
  Status request_close() override { return fail(kReason); }

 private:
  static constexpr const char* kReason = "the development server has no launcher window";
};

}  // namespace

Result<ServeOptions> parse_serve_arguments(int argc, char** argv) {
  ServeOptions options;
  for (int i = 0; i < argc; ++i) {
    const std::string_view argument = argv[i];
    std::string_view value;
    if (argument == "--port") {
      if (i + 1 >= argc) return fail("--port needs a number");
      value = argv[++i];
    } else if (argument.starts_with("--port=")) {
      value = argument.substr(7);
    } else {
      return fail("unknown serve argument '" + std::string(argument) + "'");
    }
    BRACKWEN_TRY_ASSIGN(port, parse_port(value));
    options.port = port;
  }
  return options;
}

struct DevServer::Impl {
  explicit Impl(const commands::CommandTable& command_table) : table(command_table) {}

  const commands::CommandTable& table;
  httplib::Server server;
  int port = -1;
  std::atomic<int> exit_status{0};
  // Commands run one at a time, as they do behind the launcher window.
  std::mutex command_mutex;
  ProgressBroadcast progress;

  // Runs `name` and writes its reply or its failure into `response`.
  void answer_command(std::string_view name, httplib::Response& response) {
    ServerApplication application;
    Result<commands::Reply> reply = fail("");
    {
      // A cancel request must reach the job it stops, not wait for it to end.
      const commands::CommandRow* row = table.find(name);
      std::unique_lock<std::mutex> lock(command_mutex, std::defer_lock);
      if (row == nullptr || !commands::CommandTable::runs_beside_jobs(*row)) lock.lock();
      NoWindow window;
      reply = table.run(name, application, window);
    }
    if (reply) {
      response.status = 200;
      response.set_content(to_json_text(*reply), kJsonType);
    } else {
      send_failure(response, 500, reply.error());
    }
    if (application.exit_requested()) {
      exit_status = application.status();
      // Closing the listening socket lets this reply finish; serve() returns once it has.
      stop_serving();
    }
  }

  // Ends the progress streams too: serve() waits for every request, and a stream would never end.
  void stop_serving() {
    progress.close();
    server.stop();
  }

  // Server-sent events: one "data:" line of event JSON per progress event, from the next event
  // on, until the page goes away or the server stops.
  void stream_progress(httplib::Response& response) {
    auto cursor = std::make_shared<ProgressBroadcast::Cursor>(progress.subscribe());
    response.set_chunked_content_provider(
        "text/event-stream", [this, cursor](size_t, httplib::DataSink& sink) {
          if (std::optional<std::string> json = progress.next(*cursor, kStreamHeartbeat)) {
            const std::string frame = "data: " + *json + "\n\n";
            return sink.write(frame.data(), frame.size());
          }
          if (progress.closed()) {
            sink.done();
            return true;
          }
          return sink.write(kStreamHeartbeatFrame.data(), kStreamHeartbeatFrame.size());
        });
  }

  httplib::Server::HandlerResponse check_request(const httplib::Request& request,
                                                 httplib::Response& response) {
    if (!is_allowed_host(request.get_header_value("Host"), port)) {
      send_failure(response, 403,
                   "Refused: the Host header must be 127.0.0.1:" + std::to_string(port) +
                       " or localhost:" + std::to_string(port));
      return httplib::Server::HandlerResponse::Handled;
    }
    if (request.method == "POST" && !is_json_content_type(request.get_header_value("Content-Type"))) {
      send_failure(response, 415, "Refused: a POST must have Content-Type application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    response.set_header("Cache-Control", "no-store");
    return httplib::Server::HandlerResponse::Unhandled;
  }

  void serve_page(const httplib::Request& request, httplib::Response& response) {
    std::string_view rest = std::string_view(request.path).substr(kPagePrefix.size());
    if (rest.empty()) rest = "index.html";
    // The page reads the effective manifest, not the copy built into the program.
    if (rest == "manifest.local.json") {
      answer_command("launcher_manifest", response);
      return;
    }
    auto file = assets::find_page_file("/" + std::string(rest));
    if (!file) {
      send_failure(response, 404, "No page file at " + request.path);
      return;
    }
    response.set_content(file->bytes, std::string(file->content_type).c_str());
  }

  void serve_endpoint(const httplib::Request& request, httplib::Response& response) {
    if (request.path == kProgressEventsPath) {
      if (allows_method(request, "GET", response)) stream_progress(response);
      return;
    }
    for (const Endpoint& endpoint : kEndpoints) {
      if (endpoint.path != request.path) continue;
      if (!allows_method(request, endpoint.method, response)) return;
      // The argument object is ignored, as the launcher window ignores the page's.
      answer_command(endpoint.command, response);
      return;
    }
    send_failure(response, 404, "No development endpoint at " + request.path);
  }

  void install_routes() {
    server.set_payload_max_length(1 << 20);
    server.set_pre_routing_handler(
        [this](const httplib::Request& request, httplib::Response& response) {
          return check_request(request, response);
        });
    server.Get("/", redirect_to_page);
    server.Get("/launcher", redirect_to_page);
    server.Get("/launcher/.*", [this](const httplib::Request& request, httplib::Response& response) {
      serve_page(request, response);
    });
    const auto endpoint = [this](const httplib::Request& request, httplib::Response& response) {
      serve_endpoint(request, response);
    };
    server.Get("/__launcher_api/.*", endpoint);
    server.Post("/__launcher_api/.*", endpoint);
  }
};

DevServer::DevServer(const commands::CommandTable& table) : impl_(std::make_unique<Impl>(table)) {
  impl_->install_routes();
}

DevServer::~DevServer() = default;

Result<int> DevServer::bind(int port) {
  const int bound = port == 0 ? impl_->server.bind_to_any_port("127.0.0.1")
                              : (impl_->server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound < 0) return fail("Could not listen on 127.0.0.1:" + std::to_string(port));
  impl_->port = bound;
  return bound;
}

int DevServer::serve() {
  job::set_progress_sink(&impl_->progress);
  const bool listened = impl_->server.listen_after_bind();
  job::set_progress_sink(nullptr);
  if (!listened) return 1;
  return impl_->exit_status.load();
}

void DevServer::stop() {
  // A stop that comes before the listening loop has started would be lost; wait for it briefly.
  for (int i = 0; i < 500 && !impl_->server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  impl_->stop_serving();
}

int run_dev_server(const ServeOptions& options, const commands::CommandTable& table) {
  DevServer server(table);
  auto port = server.bind(options.port);
  if (!port) {
    std::cerr << "brackwen-launcher: " << port.error() << "\n";
    return 1;
  }
  std::cout << "Serving the launcher page at http://127.0.0.1:" << *port << "/launcher/" << std::endl;
  return server.serve();
}

}  // namespace brackwen::devserver
