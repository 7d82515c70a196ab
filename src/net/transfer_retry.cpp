/*
 * Decides whether a failed transfer attempt is worth another try, and reads the HTTP fields a
 * resumed transfer depends on. A caller's attempt describes its failure, for instance through
 * status_failure; run_with_retries weighs that against the schedule, announces the wait to the job
 * and sleeps until the next attempt or a cancel. The range and validator helpers keep no state.
 * The schedule is one object for the whole process, read by reference during a run and replaced
 * without a lock, so set_retry_schedule must not overlap a running transfer.
 */
#include "net/transfer_retry.h"

#include <algorithm>
#include <charconv>
#include <thread>
#include <utility>

#include "core/job.h"

namespace brackwen::net {
namespace {

// What one attempt must bring to count as progress, besides a tenth of the whole.
constexpr uint64_t kProgressBytes = 1'000'000;

RetrySchedule& schedule() {
  static RetrySchedule current;
  return current;
}

// The whole text must be digits: "12" gives 12, while "", "-1", "12 " and a number too large for
// 64 bits give nullopt.
std::optional<uint64_t> parse_decimal(std::string_view text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_transient_status(int status) {
  switch (status) {
    case 408: case 429: case 500: case 502: case 503: case 504: return true;
    default: return false;
  }
}

std::optional<std::chrono::milliseconds> retry_after(const net::ResponseHead& head) {
  const auto text = head.field("Retry-After");
  const auto seconds = text ? parse_decimal(*text) : std::nullopt;
  // The date form of Retry-After fails the decimal parse and counts as absent. The upper bound
  // also keeps the conversion from seconds to milliseconds far from overflow.
  if (!seconds || *seconds > 86400) return std::nullopt;
  return std::chrono::seconds(*seconds);
}

// Sleeps for `wait`, but wakes at once when the job is cancelled. Answers false on cancel.
bool wait_unless_cancelled(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < until) {
    if (job::cancel_requested()) return false;
    // Short slices let a cancel be noticed within about 20 ms; the min keeps the last slice from
    // running past the deadline.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
  }
  return !job::cancel_requested();
}

}  // namespace

void set_retry_schedule(RetrySchedule replacement) { schedule() = std::move(replacement); }

AttemptFailure status_failure(std::string_view prefix, const net::HttpFailure& failure) {
  return AttemptFailure{std::string(prefix) + "HTTP " + failure.text,
                        is_transient_status(failure.status), retry_after(failure.head)};
}

std::string transport_failure_text(const net::HttpFailure& failure) {
  return failure.cut_short ? "the connection was closed early" : failure.text;
}

Status run_with_retries(const std::function<AttemptResult()>& attempt, uint64_t whole) {
  const RetrySchedule& retries = schedule();
  const int attempts = static_cast<int>(retries.waits.size()) + 1;
  uint64_t furthest = 0;
  for (size_t retry = 0;; ++retry) {
    auto tried = attempt();
    if (tried) return {};
    AttemptFailure& failure = tried.error();
    // A line that drops now and then but delivers in between is worth staying with: only
    // attempts that get no further use the schedule up.
    const uint64_t gained = failure.reached - std::min(failure.reached, furthest);
    furthest = std::max(furthest, failure.reached);
    // With a whole of 4,000,000 bytes, a gain of 400,000 is enough. The reset comes before the
    // check below, so an attempt that made progress on the last retry still gets another, after
    // the first wait again.
    if (gained >= kProgressBytes || (whole > 0 && gained * 10 >= whole)) retry = 0;
    if (!failure.transient || retry >= retries.waits.size()) return fail(std::move(failure.message));
    // A longer Retry-After than we are willing to sit out leaves the usual wait in place.
    std::chrono::milliseconds wait = retries.waits[retry];
    if (failure.retry_after && *failure.retry_after <= retries.longest_retry_after) {
      wait = *failure.retry_after;
    }
    // The number reported is that of the coming attempt: retry 0 waits for attempt 2, of 5 under
    // the default four waits.
    job::waiting_to_retry(std::chrono::steady_clock::now() + wait, static_cast<int>(retry) + 2,
                          attempts);
    const bool waited = wait_unless_cancelled(wait);
    // Called on cancel too, so the job does not stay marked as waiting.
    job::retry_started();
    if (!waited) return fail(std::move(failure.message));
  }
}

std::optional<ContentRange> parse_content_range(std::string_view text) {
  constexpr std::string_view kUnit = "bytes ";
  if (text.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  text.remove_prefix(kUnit.size());
  const size_t dash = text.find('-');
  const size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) {
    return std::nullopt;
  }
  const auto first = parse_decimal(text.substr(0, dash));
  const auto last = parse_decimal(text.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  const auto total_text = text.substr(slash + 1);
  if (total_text == "*") return ContentRange{*first, *last, std::nullopt};
  const auto total = parse_decimal(total_text);
  // The last position is inclusive and so must lie below the total: 100-199/200 passes,
  // 100-200/200 does not.
  if (!total || *last >= *total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

std::string validator_of(const net::ResponseHead& head) {
  // An empty or weak ETag falls through to the date.
  if (auto etag = head.field("ETag"); etag && !etag->empty() && etag->rfind("W/", 0) != 0) {
    return *etag;
  }
  return head.field("Last-Modified").value_or("");
}

}  // namespace brackwen::net
