/*
 * Runs an httplib server on a thread of its own and serves files from a map in memory. Routes go
 * in first; start() then binds a port and waits for the listener. Server threads and the test
 * share the release flag and the file map, each under its owner's mutex.
 */
#include "net/loopback_server.h"

#include <stdexcept>

namespace brackwen::testing {

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()), scheme_("http") {}

// Stalled handlers are released first; otherwise stopping and joining could wait until their time
// limit ran out.
LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  released_condition_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void LoopbackServer::start() {
  // One request per connection: a finished client never leaves a worker waiting on keep-alive.
  server_->set_keep_alive_max_count(1);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("could not bind a loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Polls up to 500 times, 2 ms apart, so startup gets about one second.
  for (int i = 0; i < 500 && !server_->is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!server_->is_running()) throw std::runtime_error("loopback server did not start");
}

std::string LoopbackServer::url(std::string_view path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void LoopbackServer::stall(std::chrono::milliseconds longest) {
  std::unique_lock lock(mutex_);
  // The predicate ignores spurious wake-ups and returns at once if release came first.
  released_condition_.wait_for(lock, longest, [this] { return released_; });
}

// The route captures `this`, so this object must outlive the requests it serves.
ServedFiles::ServedFiles(LoopbackServer& server) {
  server.routes().Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock(mutex_);
    const auto found = files_.find(request.path);
    if (found == files_.end()) {
      response.status = 404;
      return;
    }
    response.set_content(found->second, "application/octet-stream");
  });
}

void ServedFiles::set(const std::string& path, std::string bytes) {
  std::lock_guard lock(mutex_);
  files_[path] = std::move(bytes);
}

void ServedFiles::remove(const std::string& path) {
  std::lock_guard lock(mutex_);
  files_.erase(path);
}

void ServedFiles::replace_all(std::map<std::string, std::string> files) {
  std::lock_guard lock(mutex_);
  files_ = std::move(files);
}

std::string ServedFiles::get(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto found = files_.find(path);
  return found == files_.end() ? std::string() : found->second;
}

}  // namespace brackwen::testing
