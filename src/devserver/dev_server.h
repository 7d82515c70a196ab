#pragma once

#include <memory>

#include "commands/command_table.h"
#include "core/result.h"

namespace brackwen::devserver {

inline constexpr int kDefaultPort = 4719;

struct ServeOptions {
  int port = kDefaultPort;  // 0 picks a free port
};

// Reads the arguments that follow "serve": nothing, or "--port N" / "--port=N" with N in 0..65535.
// Anything else fails with a one-line usage problem.
Result<ServeOptions> parse_serve_arguments(int argc, char** argv);

// The development server: the embedded page under "/launcher/" and the page's development
// endpoints under "/__launcher_api/", answered by running the rows of a command table, one
// command at a time. It listens on 127.0.0.1 only and answers only requests whose Host names
// that address or localhost with the listening port, which keeps other web sites (DNS
// rebinding) away from the commands; POSTs must say they carry JSON, which a page of another
// origin cannot send without a preflight this server never grants.
// "/__launcher_api/events" streams the running job's progress to every page that listens, as
// server-sent events; "/__launcher_api/cancel_job" is answered at once, beside the running job.
class DevServer {
 public:
  explicit DevServer(const commands::CommandTable& table);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Binds 127.0.0.1:`port` (0 for a free one) and gives the bound port, or fails with
  // "Could not listen on 127.0.0.1:PORT".
  Result<int> bind(int port);

  // Serves until stop() is called or a command asks the program to end; gives the exit status
  // that was asked for, 0 otherwise. Needs a successful bind().
  int serve();

  // Makes serve() return once the requests in progress have been answered; progress streams
  // end. Safe from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs the development server for `brackwen-launcher serve`: prints the page's address on
// standard output and serves until the program is stopped. Gives the exit status.
int run_dev_server(const ServeOptions& options, const commands::CommandTable& table);

}  // namespace brackwen::devserver
