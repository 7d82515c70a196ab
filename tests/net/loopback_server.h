#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <httplib.h>

#include "support/temp_dir.h"

namespace brackwen::testing {

// An HTTP or HTTPS server on 127.0.0.1 and an ephemeral port, serving on its own thread for
// the lifetime of the object. Proxies from the environment are switched off meanwhile, so the
// client under test talks to it directly.
class LoopbackServer {
 public:
  // Plain HTTP.
  LoopbackServer();
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
  // HTTPS with the given PEM certificate chain and key.
  LoopbackServer(const std::filesystem::path& certificate, const std::filesystem::path& key);
#endif
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  // Releases stalled handlers, stops the server and joins its thread.
  ~LoopbackServer();

  // Register handlers before start().
  httplib::Server& routes() { return *server_; }
  // Binds and starts serving; returns once the server accepts connections.
  void start();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path (or https).
  std::string url(std::string_view path) const;

  // Blocks a handler until the test ends (or `longest` has passed), to play a stalled server.
  void stall(std::chrono::milliseconds longest = std::chrono::seconds(20));
  // Number of requests that reached a handler.
  int request_count() const { return requests_.load(); }
  void count_request() { ++requests_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::condition_variable released_condition_;
  bool released_ = false;
  ScopedEnv no_proxy_{"no_proxy", std::string("*")};
};

// Files that a server hands out by path, from memory; the test may change them while it runs.
// Every other path answers 404.
class ServedFiles {
 public:
  // Serves on `server`, which must not have started yet.
  explicit ServedFiles(LoopbackServer& server);
  ServedFiles(const ServedFiles&) = delete;
  ServedFiles& operator=(const ServedFiles&) = delete;

  void set(const std::string& path, std::string bytes);
  void remove(const std::string& path);
  // Replaces every file at once.
  void replace_all(std::map<std::string, std::string> files);
  // The bytes at `path`, or an empty text when there are none.
  std::string get(const std::string& path) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> files_;
};

// The Windows build has libcrypto but no libssl, so its tests serve plain HTTP only.
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
// A throwaway certificate authority and one server certificate signed by it, as PEM files.
struct TestCertificates {
  std::filesystem::path ca_file;
  std::filesystem::path server_certificate;
  std::filesystem::path server_key;
};

// Writes a fresh CA and a server certificate for `subject_alt_name` (for example
// "IP:127.0.0.1" or "DNS:elsewhere.test") into `directory`.
TestCertificates make_test_certificates(const std::filesystem::path& directory,
                                        const std::string& subject_alt_name);
#endif

}  // namespace brackwen::testing
