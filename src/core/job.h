#pragma once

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
// `overall` runs from 0 to 1 over the whole job, never backwards, reaching 1 only on success.
// Downloads carry a rate and the time left once enough has arrived to estimate them.
struct ProgressEvent {
  Phase phase = Phase::Download;
  uint64_t done = 0;
  uint64_t total = 0;
  double overall = 0;
  std::optional<double> bytes_per_second;
  std::optional<double> seconds_left;
};

// The event as one line of compact JSON: {"phase":…,"done":…,"total":…,"overall":…} plus
// "bytesPerSecond" and "secondsLeft" when known.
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

// Declares how many bytes of work a phase stands for in the job's overall figure. A phase that
// turns out to be skipped (a cached package needs no download) counts as done.
void plan(Phase phase, uint64_t weight);

// Starts a phase of `total` bytes and reports its first event.
void begin(Phase phase, uint64_t total);

// Counts bytes of the current phase; cheap and safe from any thread. Reports at most about ten
// times a second.
void advance(uint64_t bytes);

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
