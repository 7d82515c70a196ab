/*
 * Serves one in-memory package over loopback HTTP and misbehaves on demand. The setters store
 * faults, and a request takes them up in a fixed order: a pending failure status first, then the
 * range and If-Range check, then cut, stall and pace for the body. The body is sent by a provider
 * that runs after the handler has returned, working from values captured by then. One mutex guards
 * the settings and counters, which the test and the server's threads share.
 */
#include "install/flaky_server.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace brackwen::install::testing {
namespace {

// last is inclusive, as in the header: "bytes=100-199" gives 100 and 199, and "bytes=100-" leaves
// it unset.
struct RequestedRange {
  uint64_t first = 0;
  std::optional<uint64_t> last;
};

// "bytes=N-" and "bytes=N-M"; nothing for any other form.
std::optional<RequestedRange> parse_range(const std::string& header) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.rfind(kPrefix, 0) != 0) return std::nullopt;
  const std::string spec = header.substr(kPrefix.size());
  const size_t dash = spec.find('-');
  // A leading dash asks for a suffix, as in "bytes=-500", and a comma for several ranges. Neither
  // is supported, so the whole file is served.
  if (dash == 0 || dash == std::string::npos || spec.find(',') != std::string::npos) {
    return std::nullopt;
  }
  try {
    RequestedRange range{std::stoull(spec.substr(0, dash)), std::nullopt};
    if (dash + 1 < spec.size()) range.last = std::stoull(spec.substr(dash + 1));
    return range;
  } catch (const std::exception&) {
    // stoull throws both for text that is no number and for a value too large for it.
    return std::nullopt;
  }
}

}  // namespace

FlakyPackageServer::FlakyPackageServer(std::string body) {
  set_body(std::move(body));
  server_.routes().Get("/package.zip", [this](const httplib::Request& request,
                                              httplib::Response& response) {
    serve(request, response);
  });
  server_.start();
}

void FlakyPackageServer::set_body(std::string body) {
  std::lock_guard lock(mutex_);
  body_ = std::move(body);
  // The number rises on each call, so even identical bytes get a new ETag.
  etag_ = "\"generation-" + std::to_string(++generation_) + "\"";
}

void FlakyPackageServer::drop_validator() {
  std::lock_guard lock(mutex_);
  etag_.clear();
}

void FlakyPackageServer::cut_after(uint64_t bytes, int times) {
  std::lock_guard lock(mutex_);
  cut_bytes_ = bytes;
  cuts_left_ = times;
}

void FlakyPackageServer::fail_with(int status, int times, std::string retry_after) {
  std::lock_guard lock(mutex_);
  failing_status_ = status;
  failures_left_ = times;
  retry_after_ = std::move(retry_after);
}

void FlakyPackageServer::ignore_ranges() {
  std::lock_guard lock(mutex_);
  ignore_ranges_ = true;
}

void FlakyPackageServer::stall_after(uint64_t bytes, std::chrono::milliseconds pause) {
  std::lock_guard lock(mutex_);
  stall_bytes_ = bytes;
  stall_ = pause;
}

void FlakyPackageServer::pace(std::chrono::milliseconds per_piece) {
  std::lock_guard lock(mutex_);
  pace_ = per_piece;
}

uint64_t FlakyPackageServer::bytes_sent() const {
  std::lock_guard lock(mutex_);
  return bytes_sent_;
}

std::vector<std::string> FlakyPackageServer::ranges_asked() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ranges;
  for (const auto& served : requests_) ranges.push_back(served.range);
  return ranges;
}

std::vector<ServedRequest> FlakyPackageServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FlakyPackageServer::serve(const httplib::Request& request, httplib::Response& response) {
  std::lock_guard lock(mutex_);
  const std::string range = request.get_header_value("Range");
  const size_t request_index = requests_.size();
  // Recorded before any fault applies, so failed and 416 requests are listed too, with 0 bytes
  // sent.
  requests_.push_back({range, 0});
  if (failures_left_ > 0) {
    --failures_left_;
    response.status = failing_status_;
    if (!retry_after_.empty()) response.set_header("Retry-After", retry_after_);
    return;
  }
  // A copy of its own keeps this response on one version of the file if set_body runs while it is
  // being sent.
  auto body = std::make_shared<const std::string>(body_);
  uint64_t first = 0;
  uint64_t end = body->size();
  const auto asked = parse_range(range);
  // Without If-Range any range is served; with it, only while the file is the one named.
  const bool same_file = !request.has_header("If-Range") ||
                         (!etag_.empty() && request.get_header_value("If-Range") == etag_);
  if (asked && !ignore_ranges_ && same_file) {
    if (asked->first >= body->size() || (asked->last && *asked->last < asked->first)) {
      response.status = 416;
      response.set_header("Content-Range", "bytes */" + std::to_string(body->size()));
      return;
    }
    first = asked->first;
    // end is exclusive: 100-199 of 1000 bytes gives 200 here and "bytes 100-199/1000" in the
    // header.
    if (asked->last) end = std::min<uint64_t>(end, *asked->last + 1);
    response.status = 206;
    response.set_header("Content-Range", "bytes " + std::to_string(first) + "-" +
                                             std::to_string(end - 1) + "/" +
                                             std::to_string(body->size()));
  } else {
    response.status = 200;
  }
  if (!etag_.empty()) response.set_header("ETag", etag_);
  const bool cut = cuts_left_ > 0;
  if (cut) {
    --cuts_left_;
    // Counted from the start of this response, after the headers are set: "bytes=1000-" of 5000
    // bytes, cut after 300, still announces 1000-4999 but stops at 1300.
    end = std::min<uint64_t>(end, first + cut_bytes_);
  }
  // Shared by the copies the server library makes of the provider.
  const auto stall = std::make_shared<std::chrono::milliseconds>(
      std::exchange(stall_, std::chrono::milliseconds(0)));
  // A chunked body, so the server library leaves ranges to this handler.
  response.set_chunked_content_provider(
      "application/zip",
      [this, body, first, end, cut, request_index, pace = pace_, stall_at = stall_bytes_,
       stall](size_t offset, httplib::DataSink& sink) {
        const uint64_t position = first + offset;
        if (position < end || !cut) std::this_thread::sleep_for(pace);
        if (stall->count() > 0 && position >= stall_at) {
          std::this_thread::sleep_for(std::exchange(*stall, std::chrono::milliseconds(0)));
        }
        if (position >= end) {
          // Returning false drops the connection without the closing chunk, so the client sees a
          // broken body and not a short, complete one.
          if (cut) return false;
          sink.done();
          return true;
        }
        const size_t count = static_cast<size_t>(std::min<uint64_t>(65536, end - position));
        {
          // Counted before the write, so a client that has received a piece finds it counted
          // already. An index is captured because requests_ may reallocate as it grows.
          std::lock_guard sent_lock(mutex_);
          bytes_sent_ += count;
          requests_[request_index].bytes_sent += count;
        }
        return sink.write(body->data() + position, count);
      });
}

}  // namespace brackwen::install::testing
