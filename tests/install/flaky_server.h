#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "net/loopback_server.h"

namespace brackwen::install::testing {

// One request as the server saw it: its Range header ("" where none) and the body bytes sent.
struct ServedRequest {
  std::string range;
  uint64_t bytes_sent = 0;
};

// One package on a loopback server, with the faults of real networks switched on per test:
// cut connections, failing statuses, ranges ignored, a file that changes under its ETag.
class FlakyPackageServer {
 public:
  explicit FlakyPackageServer(std::string body);

  // The package's URL.
  std::string url() const { return server_.url("/package.zip"); }

  // Serves other bytes from now on, under a new ETag.
  void set_body(std::string body);
  // Sends no ETag (and no Last-Modified), so nothing can be resumed.
  void drop_validator();
  // The next `times` responses end, connection closed, after `bytes` body bytes.
  void cut_after(uint64_t bytes, int times);
  // The next `times` requests are answered with `status` (and Retry-After when not empty).
  void fail_with(int status, int times, std::string retry_after = {});
  // Answers every range request with the whole file. Ranges are otherwise served as asked
  // ("bytes=N-" or "bytes=N-M"), unless an If-Range names another version of the file.
  void ignore_ranges();
  // Waits this long before each 64 KiB piece of a body, the last one included.
  void pace(std::chrono::milliseconds per_piece);
  // The next response sends nothing for `pause` once `bytes` of the body have gone, then goes on.
  void stall_after(uint64_t bytes, std::chrono::milliseconds pause);

  // Body bytes handed to the network so far, over all requests.
  uint64_t bytes_sent() const;
  // The Range header of each request in order ("" where none was sent).
  std::vector<std::string> ranges_asked() const;
  // Every request so far, in order.
  std::vector<ServedRequest> requests() const;

 private:
  void serve(const httplib::Request& request, httplib::Response& response);

  brackwen::testing::LoopbackServer server_;
  mutable std::mutex mutex_;
  std::string body_;
  std::string etag_;
  int generation_ = 0;
  uint64_t cut_bytes_ = 0;
  int cuts_left_ = 0;
  int failing_status_ = 0;
  int failures_left_ = 0;
  std::string retry_after_;
  bool ignore_ranges_ = false;
  std::chrono::milliseconds pace_{0};
  uint64_t stall_bytes_ = 0;
  std::chrono::milliseconds stall_{0};
  uint64_t bytes_sent_ = 0;
  std::vector<ServedRequest> requests_;
};

}  // namespace brackwen::install::testing
