#include "core/job.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

namespace brackwen::job {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kPhaseCount = 5;
// About ten reports a second are enough for a smooth bar and cheap for every front end.
constexpr auto kReportInterval = std::chrono::milliseconds(100);
// A rate is shown only after this much of the download, and averaged over the last window, so
// the first burst into the socket buffers does not promise a speed the line cannot keep.
constexpr auto kRateWarmUp = std::chrono::seconds(1);
constexpr auto kRateWindow = std::chrono::seconds(3);

size_t index_of(Phase phase) { return static_cast<size_t>(phase); }

// The job's progress bookkeeping. Counting is lock-free; reporting takes the mutex, and a thread
// that finds it busy leaves the report to the one holding it.
struct Tracker {
  std::mutex mutex;
  ProgressSink* sink = nullptr;

  std::array<uint64_t, kPhaseCount> weight{};
  std::optional<Phase> current;
  size_t reached = 0;  // phases before this index are complete or were skipped
  uint64_t total = 0;
  std::atomic<uint64_t> done{0};
  double reported_overall = 0;
  Clock::time_point last_report;
  Clock::time_point phase_started;
  std::deque<std::pair<Clock::time_point, uint64_t>> samples;

  void reset() {
    weight.fill(0);
    current.reset();
    reached = 0;
    total = 0;
    done = 0;
    reported_overall = 0;
    samples.clear();
  }

  double overall_locked(uint64_t now_done) {
    uint64_t all = 0;
    uint64_t complete = 0;
    for (size_t i = 0; i < kPhaseCount; ++i) {
      all += weight[i];
      if (i < reached) complete += weight[i];
    }
    double figure = 0;
    if (all > 0) {
      double share = static_cast<double>(complete);
      if (current && total > 0) {
        share += static_cast<double>(weight[index_of(*current)]) *
                 std::min(1.0, static_cast<double>(now_done) / static_cast<double>(total));
      }
      figure = std::min(share / static_cast<double>(all), 0.999);
    }
    reported_overall = std::max(reported_overall, figure);
    return reported_overall;
  }

  void report_locked(Clock::time_point now) {
    if (sink == nullptr || !current) return;
    ProgressEvent event;
    event.phase = *current;
    event.total = total;
    event.done = total > 0 ? std::min<uint64_t>(done.load(), total) : done.load();
    event.overall = overall_locked(event.done);
    if (event.phase == Phase::Download) estimate_rate_locked(now, event);
    last_report = now;
    sink->on_progress(event);
  }

  void estimate_rate_locked(Clock::time_point now, ProgressEvent& event) {
    samples.emplace_back(now, event.done);
    while (samples.size() > 2 && now - samples[1].first >= kRateWindow) samples.pop_front();
    if (now - phase_started < kRateWarmUp || samples.size() < 2) return;
    const auto& [then, then_done] = samples.front();
    const double seconds = std::chrono::duration<double>(now - then).count();
    if (seconds <= 0) return;
    const double rate = static_cast<double>(event.done - then_done) / seconds;
    event.bytes_per_second = rate;
    if (total > 0 && rate > 0) event.seconds_left = static_cast<double>(total - event.done) / rate;
  }
};

Tracker& tracker() {
  static Tracker instance;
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
  json["overall"] = event.overall;
  if (event.bytes_per_second) json["bytesPerSecond"] = *event.bytes_per_second;
  if (event.seconds_left) json["secondsLeft"] = *event.seconds_left;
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
}

Scope::~Scope() {
  job_running = false;
  cancel_flag = false;
}

void plan(Phase phase, uint64_t weight) {
  std::lock_guard lock(tracker().mutex);
  tracker().weight[index_of(phase)] = weight;
}

void begin(Phase phase, uint64_t total) {
  auto& state = tracker();
  std::lock_guard lock(state.mutex);
  state.current = phase;
  state.reached = std::max(state.reached, index_of(phase));
  state.total = total;
  state.done = 0;
  state.phase_started = Clock::now();
  state.samples.clear();
  state.report_locked(state.phase_started);
}

void advance(uint64_t bytes) {
  auto& state = tracker();
  state.done.fetch_add(bytes, std::memory_order_relaxed);
  const auto now = Clock::now();
  std::unique_lock lock(state.mutex, std::try_to_lock);
  if (!lock.owns_lock() || now - state.last_report < kReportInterval) return;
  state.report_locked(now);
}

void end_phase() {
  auto& state = tracker();
  std::lock_guard lock(state.mutex);
  if (!state.current) return;
  if (state.total > 0) state.done = state.total;
  state.report_locked(Clock::now());
  state.reached = std::max(state.reached, index_of(*state.current) + 1);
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
  state.reported_overall = 1;
  state.sink->on_progress(event);
}

}  // namespace brackwen::job
