#include "core/job.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

namespace brackwen::job {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr size_t kPhaseCount = 5;
// About ten reports a second are enough for a smooth bar and cheap for every front end.
constexpr auto kReportInterval = std::chrono::milliseconds(100);
// With nothing arriving, a report still goes out this often, so that a stall or a wait before
// a retry shows as one instead of as a frozen line.
constexpr auto kQuietInterval = std::chrono::milliseconds(500);
constexpr auto kHeartbeatCheck = std::chrono::milliseconds(100);
// A rate is shown only after this much of the download, and averaged over the last window, so
// the first burst into the socket buffers does not promise a speed the line cannot keep.
constexpr auto kRateWarmUp = std::chrono::seconds(1);
constexpr auto kRateWindow = std::chrono::seconds(3);
// Under this share of the best rate of the download, a time left would be a guess.
constexpr double kUsefulRateShare = 0.01;
// Bytes per second expected of each phase before it has run long enough to be measured; a
// download's rate is unknown until measured, the others are what this kind of machine does
// with a release's files (digests run at well over a gigabyte a second, the unpacking writes).
// The check of the staged files mostly takes digests read back while they were written, so it
// goes far faster than reading them.
constexpr std::array<double, kPhaseCount> kExpectedRate{8e6, 900e6, 250e6, 3e9, 0};
// The last step flushes and renames; it carries no byte counts, so it is given a time of its own.
// The tree was flushed ahead while it was written, which leaves little for the end.
constexpr double kInstallSeconds = 0.15;
// A measured rate replaces the expected one once it spans this long.
constexpr auto kMeasureAfter = std::chrono::milliseconds(500);
// However done a job looks, something of it is left until it answers.
constexpr double kLeastSecondsLeft = 0.3;
constexpr double kMostBeforeReply = 0.99;

size_t index_of(Phase phase) { return static_cast<size_t>(phase); }

struct Planned {
  uint64_t bytes = 0;
  Timing timing = Timing::Sequential;
};

struct RetryWait {
  Clock::time_point until;
  int attempt = 0;
  int attempts = 0;
};

// The job's progress bookkeeping. Counting is lock-free; reporting takes the mutex, and a thread
// that finds it busy leaves the report to the one holding it.
//
// The overall figure is time, not bytes: each report moves it on by the share of the expected
// time left that has passed since the last one, so it never goes back and reaches the end
// together with the job when the expectation holds, however the phases overlap.
struct Tracker {
  std::mutex mutex;
  ProgressSink* sink = nullptr;

  std::array<std::optional<Planned>, kPhaseCount> planned;
  std::optional<Phase> current;
  bool current_ended = false;
  uint64_t total = 0;
  std::atomic<uint64_t> done{0};
  // Bytes of the phase that were there before it began (a partial download, files unpacked
  // while the download ran): counted as done, never as work of this phase's rate.
  std::atomic<uint64_t> carried{0};
  double overall = 0;
  Clock::time_point job_started;
  Clock::time_point last_report;
  Clock::time_point phase_started;
  std::deque<std::pair<Clock::time_point, uint64_t>> samples;
  // The rate last measured, which a stall may only lower.
  std::optional<double> last_rate;
  double best_rate = 0;
  std::optional<RetryWait> retry;

  void reset() {
    planned.fill(std::nullopt);
    current.reset();
    current_ended = false;
    total = 0;
    done = 0;
    carried = 0;
    overall = 0;
    job_started = Clock::now();
    samples.clear();
    last_rate.reset();
    best_rate = 0;
    retry.reset();
  }

  // Bytes per second of the current phase over the last window, once the phase has run long
  // enough to tell; a stall lets it fall towards zero as the window slides past the last bytes.
  std::optional<double> measured_rate_locked(Clock::time_point now, uint64_t now_done) {
    const uint64_t received = now_done - std::min(now_done, carried.load());
    const bool nothing_new = !samples.empty() && samples.back().second == received;
    samples.emplace_back(now, received);
    while (samples.size() > 2 && now - samples[1].first >= kRateWindow) samples.pop_front();
    const auto& [then, then_received] = samples.front();
    const double seconds = Seconds(now - then).count();
    if (samples.size() < 2 || seconds <= 0) return std::nullopt;
    double rate = static_cast<double>(received - std::min(received, then_received)) / seconds;
    // Sliding past a slow stretch could lift the average while nothing arrives.
    if (nothing_new && last_rate) rate = std::min(rate, *last_rate);
    last_rate = rate;
    return rate;
  }

  // Seconds the current phase still needs, as far as can be told (infinite while a download
  // receives nothing).
  double current_seconds_left(Clock::time_point now, const ProgressEvent& event,
                              std::optional<double> rate) const {
    if (!current || current_ended) return 0;
    const double in_phase = Seconds(now - phase_started).count();
    if (*current == Phase::Install) return std::max(0.0, kInstallSeconds - in_phase);
    if (event.total == 0) return 0;
    const double left = static_cast<double>(event.total - event.done);
    if (*current == Phase::Download) {
      double wait = 0;
      if (retry) wait = std::max(0.0, Seconds(retry->until - now).count());
      if (retry || !rate) {
        // Waiting, or not yet measured: the line's best so far, else a modest guess.
        return wait + left / (best_rate > 0 ? best_rate : kExpectedRate[index_of(Phase::Download)]);
      }
      return *rate > 0 ? left / *rate : std::numeric_limits<double>::infinity();
    }
    const bool measured = rate && *rate > 0 && now - phase_started >= kMeasureAfter;
    return left / (measured ? *rate : kExpectedRate[index_of(*current)]);
  }

  double seconds_left_locked(Clock::time_point now, const ProgressEvent& event,
                             std::optional<double> rate) const {
    const double in_current = current_seconds_left(now, event, rate);
    const bool downloading = current == Phase::Download && !current_ended;
    // The download's whole length as now expected: work that has gone on beside it since it
    // began is left with only what outlasts it.
    const double download_length = downloading ? Seconds(now - phase_started).count() + in_current : 0;
    double later = 0;
    for (size_t i = 0; i < kPhaseCount; ++i) {
      if (!planned[i]) continue;
      double seconds = i == index_of(Phase::Install)
                           ? kInstallSeconds
                           : static_cast<double>(planned[i]->bytes) / kExpectedRate[i];
      // Work done while the download arrives costs only what outlasts the download.
      if (downloading && planned[i]->timing == Timing::AlongsideDownload) {
        seconds = std::max(0.0, seconds - download_length);
      }
      later += seconds;
    }
    return std::max(kLeastSecondsLeft, in_current + later);
  }

  // The share of the job's expected whole time that has passed: close to the clock whenever the
  // estimate is, and never back.
  void move_overall_locked(Clock::time_point now, double seconds_left) {
    const double elapsed = Seconds(now - job_started).count();
    if (elapsed <= 0 || !std::isfinite(seconds_left)) return;
    overall = std::min(kMostBeforeReply, std::max(overall, elapsed / (elapsed + seconds_left)));
  }

  void report_locked(Clock::time_point now) {
    if (!current) return;
    ProgressEvent event;
    event.phase = *current;
    event.total = total;
    event.done = total > 0 ? std::min<uint64_t>(done.load(), total) : done.load();
    const auto rate = measured_rate_locked(now, event.done);
    if (event.phase == Phase::Download) {
      describe_download_locked(now, now - phase_started < kRateWarmUp ? std::nullopt : rate, event);
    }
    // The bar takes the rate from the start: a wrong one moves it little while little time has
    // passed, and a guess held for the whole warm-up leaves it far behind a fast line.
    move_overall_locked(now, seconds_left_locked(now, event, rate));
    event.overall = overall;
    last_report = now;
    if (sink != nullptr) sink->on_progress(event);
  }

  void describe_download_locked(Clock::time_point now, std::optional<double> rate,
                                ProgressEvent& event) {
    if (retry) {
      const double wait = std::max(0.0, Seconds(retry->until - now).count());
      event.retry_in = static_cast<int>(std::ceil(wait));
      event.attempt = retry->attempt;
      event.attempts = retry->attempts;
    }
    if (!rate) return;
    best_rate = std::max(best_rate, *rate);
    event.bytes_per_second = *rate;
    if (total > 0 && *rate > 0 && *rate >= best_rate * kUsefulRateShare) {
      event.seconds_left = static_cast<double>(total - event.done) / *rate;
    }
  }
};

Tracker& tracker() {
  static Tracker instance;
  return instance;
}

// Reports a running job that has gone quiet, from a thread of its own, for as long as a Scope
// lives.
class Heartbeat {
 public:
  Heartbeat() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Without it the job still reports whenever it moves.
    }
  }
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;
  ~Heartbeat() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, kHeartbeatCheck, [this] { return stopping_; })) {
      auto& state = tracker();
      std::lock_guard report_lock(state.mutex);
      const auto now = Clock::now();
      if (now - state.last_report >= kQuietInterval) state.report_locked(now);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

std::optional<Heartbeat>& heartbeat() {
  static std::optional<Heartbeat> instance;
  return instance;
}

std::atomic<bool> job_running{false};
std::atomic<bool> cancel_flag{false};
std::atomic<bool> committed{false};

static_assert(std::atomic<bool>::is_always_lock_free, "request_cancel runs in signal handlers");

}  // namespace

std::string_view phase_name(Phase phase) {
  switch (phase) {
    case Phase::Download: return "download";
    case Phase::Check: return "check";
    case Phase::Unpack: return "unpack";
    case Phase::Verify: return "verify";
    case Phase::Install: return "install";
  }
  return "install";
}

std::string progress_event_json(const ProgressEvent& event) {
  nlohmann::ordered_json json;
  json["phase"] = phase_name(event.phase);
  json["done"] = event.done;
  json["total"] = event.total;
  // A ten-thousandth is finer than any bar draws, and keeps the lines short.
  json["overall"] = std::round(event.overall * 10000) / 10000;
  if (event.bytes_per_second) json["bytesPerSecond"] = *event.bytes_per_second;
  if (event.seconds_left) json["secondsLeft"] = *event.seconds_left;
  if (event.retry_in) json["retryIn"] = *event.retry_in;
  if (event.attempt) json["attempt"] = *event.attempt;
  if (event.attempts) json["attempts"] = *event.attempts;
  return json.dump();
}

void set_progress_sink(ProgressSink* sink) {
  std::lock_guard lock(tracker().mutex);
  tracker().sink = sink;
}

bool request_cancel() {
  if (!job_running.load()) return false;
  cancel_flag.store(true);
  return true;
}

bool cancel_requested() { return cancel_flag.load(std::memory_order_relaxed); }

Scope::Scope() {
  {
    std::lock_guard lock(tracker().mutex);
    tracker().reset();
  }
  cancel_flag = false;
  committed = false;
  job_running = true;
  heartbeat().emplace();
}

Scope::~Scope() {
  heartbeat().reset();
  job_running = false;
  cancel_flag = false;
  std::lock_guard lock(tracker().mutex);
  tracker().current.reset();
}

void plan(Phase phase, uint64_t weight, Timing timing) {
  std::lock_guard lock(tracker().mutex);
  tracker().planned[index_of(phase)] = Planned{weight, timing};
}

void begin(Phase phase, uint64_t total) {
  auto& state = tracker();
  std::lock_guard lock(state.mutex);
  state.current = phase;
  state.current_ended = false;
  // Phases run in their order within a pass: whatever was planned before this one was skipped.
  for (size_t i = 0; i <= index_of(phase); ++i) state.planned[i].reset();
  state.total = total;
  state.done = 0;
  state.carried = 0;
  state.phase_started = Clock::now();
  state.samples.clear();
  state.last_rate.reset();
  state.best_rate = 0;
  state.retry.reset();
  state.report_locked(state.phase_started);
}

void advance(uint64_t bytes) {
  auto& state = tracker();
  state.done.fetch_add(bytes, std::memory_order_relaxed);
  const auto now = Clock::now();
  std::unique_lock lock(state.mutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  // Bytes arriving are the next attempt under way.
  const bool retried = state.retry.has_value() && bytes > 0;
  if (retried) state.retry.reset();
  if (!retried && now - state.last_report < kReportInterval) return;
  state.report_locked(now);
}

void advance_carried(uint64_t bytes) {
  tracker().carried.fetch_add(bytes, std::memory_order_relaxed);
  advance(bytes);
}

void waiting_to_retry(std::chrono::steady_clock::time_point until, int attempt, int attempts) {
  auto& state = tracker();
  std::lock_guard lock(state.mutex);
  state.retry = RetryWait{until, attempt, attempts};
  state.report_locked(Clock::now());
}

void retry_started() {
  auto& state = tracker();
  std::lock_guard lock(state.mutex);
  state.retry.reset();
  // The wait's last words would otherwise stand until the first bytes come.
  state.report_locked(Clock::now());
}

void end_phase() {
  auto& state = tracker();
  std::lock_guard lock(state.mutex);
  if (!state.current) return;
  if (state.total > 0) state.done = state.total;
  state.retry.reset();
  state.report_locked(Clock::now());
  state.current_ended = true;
}

void pass_point_of_no_return() { committed = true; }

bool stopped_by_cancel() { return cancel_requested() && !committed.load(); }

void succeed() {
  auto& state = tracker();
  std::lock_guard lock(state.mutex);
  if (state.sink == nullptr || !state.current) return;
  ProgressEvent event;
  event.phase = *state.current;
  event.total = state.total;
  event.done = state.total > 0 ? state.total : state.done.load();
  event.overall = 1;
  state.overall = 1;
  state.sink->on_progress(event);
}

}  // namespace brackwen::job
