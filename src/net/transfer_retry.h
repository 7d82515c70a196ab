#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "net/http_client.h"

namespace brackwen::net {

// How long to wait before each retry of a transient failure; as many retries as waits.
struct RetrySchedule {
  std::vector<std::chrono::milliseconds> waits{std::chrono::seconds(1), std::chrono::seconds(2),
                                               std::chrono::seconds(4), std::chrono::seconds(8)};
  // A server's Retry-After up to this long replaces the wait; a longer one is not waited out.
  std::chrono::milliseconds longest_retry_after = std::chrono::seconds(30);
};

// Replaces the schedule of every later transfer. Only tests call it, so that they need not sleep.
void set_retry_schedule(RetrySchedule schedule);

// Why one attempt at a transfer failed, and whether another attempt may do better.
struct AttemptFailure {
  explicit AttemptFailure(std::string text, bool may_pass = false,
                          std::optional<std::chrono::milliseconds> wait = std::nullopt)
      : message(std::move(text)), transient(may_pass), retry_after(wait) {}

  std::string message;
  bool transient;
  std::optional<std::chrono::milliseconds> retry_after;
  // How far into the transfer's bytes this attempt got before it failed (what a next attempt
  // need not fetch again).
  uint64_t reached = 0;
};

using AttemptResult = tl::expected<void, AttemptFailure>;

// A refusing status as an attempt's failure: `prefix` + "HTTP 503 Service Unavailable", transient
// for 408, 429, 500, 502, 503 and 504, with the server's Retry-After.
AttemptFailure status_failure(std::string_view prefix, const net::HttpFailure& failure);

// A network failure in words for the player: a connection that ended before the whole response
// had come is "the connection was closed early", whatever the library's wording.
std::string transport_failure_text(const net::HttpFailure& failure);

// Runs `attempt` until it succeeds, fails for good, or the schedule's retries are used up; a
// cancel request ends a wait at once, and each wait is reported as the job's progress. An
// attempt that got at least 1 MB, or a tenth of `whole` (the transfer's size, 0 when unknown),
// further than any before made progress: the schedule starts over after it. Fails with the last
// attempt's message.
Status run_with_retries(const std::function<AttemptResult()>& attempt, uint64_t whole = 0);

// A Content-Range field: "bytes 100-199/200" -> {100, 199, 200}; a total of "*" is nullopt.
struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  std::optional<uint64_t> total;
};

std::optional<ContentRange> parse_content_range(std::string_view text);

// What a later range request may name in If-Range: a strong ETag, else the Last-Modified date
// (a weak ETag cannot guard a byte range); empty when the response carries neither.
std::string validator_of(const net::ResponseHead& head);

}  // namespace brackwen::net
