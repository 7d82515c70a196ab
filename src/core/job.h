#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackwen::job {

// The stages of an install, repair or launcher download, in the order they happen.
enum class Phase { Download, Check, Unpack, Verify, Install };

// "download", "check", "unpack", "verify" or "install".
std::string_view phase_name(Phase phase);

// One report of a running job. `done` and `total` count bytes of the phase (0 where unknown);
// `overall` is the share of the job's expected time that has passed, from 0 to 1, never
// backwards, reaching 1 only on success. Downloads carry a rate and the time left once enough
// has arrived to estimate them; while a failed transfer waits to be tried again they carry the
// whole seconds until the next attempt, its number and how many attempts there are in all.
struct ProgressEvent {
  Phase phase = Phase::Download;
  uint64_t done = 0;
  uint64_t total = 0;
  double overall = 0;
  std::optional<double> bytes_per_second;
  std::optional<double> seconds_left;
  std::optional<int> retry_in;
  std::optional<int> attempt;
  std::optional<int> attempts;
};

// The event as one line of compact JSON: {"phase":…,"done":…,"total":…,"overall":…} plus
// "bytesPerSecond", "secondsLeft", "retryIn", "attempt" and "attempts" when known.
std::string progress_event_json(const ProgressEvent& event);

// Where a front end wants progress: the window, the development server, the command line.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // Called on whichever thread made the progress; must return at once and never block on the
  // job itself.
  virtual void on_progress(const ProgressEvent& event) = 0;
};

// Sends every later job's progress to `sink` (nullptr: nowhere). The sink must outlive its use.
void set_progress_sink(ProgressSink* sink);

// Asks the running job to stop at its next chunk boundary. Safe to call from any thread and
// from a signal handler; does nothing when no job runs. True when a job was running.
bool request_cancel();

// True once the running job was asked to stop.
bool cancel_requested();

// Marks one install, repair or launcher download for its lifetime: cancel requests reach it and
// its progress is reported. Weights of the phases it expects are declared with plan().
class Scope {
 public:
  Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope();
};

// Whether a planned phase takes time of its own or runs while the download is still arriving.
enum class Timing { Sequential, AlongsideDownload };

// Declares a phase still to come and how many bytes it will go through, so that its expected
// time counts in the overall figure. Planning a phase again replaces the earlier plan; starting
// it uses the plan up, and a phase that turns out to be skipped simply never starts.
void plan(Phase phase, uint64_t weight, Timing timing = Timing::Sequential);

// Starts a phase of `total` bytes and reports its first event.
void begin(Phase phase, uint64_t total);

// Counts bytes of the current phase; cheap and safe from any thread. Reports at most about ten
// times a second; while a job runs, a report goes out at least every half second regardless.
void advance(uint64_t bytes);

// Counts bytes of the current phase that were already there (a partial download taken up
// again): they move the figures but not the measured rate.
void advance_carried(uint64_t bytes);

// A transfer failed and waits until `until` before attempt number `attempt` of `attempts`; the
// reports meanwhile say so. Ends with the next call of advance() or retry_started().
void waiting_to_retry(std::chrono::steady_clock::time_point until, int attempt, int attempts);

// The wait announced by waiting_to_retry() is over.
void retry_started();

// Ends the current phase with its last event (done equals total when total was known).
void end_phase();

// From here on the job changes the installed game: a cancel request no longer stops it.
void pass_point_of_no_return();

// True when the job was asked to stop before it passed the point of no return, so that its
// failure is the cancellation.
bool stopped_by_cancel();

// The job succeeded: reports overall 1.
void succeed();

}  // namespace brackwen::job
