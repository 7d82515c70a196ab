#include "commands/invoke_cli.h"

#include <cerrno>
#include <ostream>
#include <string>

#include "core/byte_units.h"
#include "core/job.h"
#include "core/json_text.h"
#include "platform/files.h"

namespace brackwen::commands {
namespace {

class HeadlessApplication : public Application {
 public:
  // Only notes the status, so the reply is still written before run_invoke returns it.
  void request_exit(int status) override { exit_status_ = status; }
  int exit_status() const { return exit_status_; }

 private:
  int exit_status_ = 0;
};

// There is no window on the command line, so each window command fails with its own phrase.
class NoWindow : public LauncherWindow {
 public:
  Status begin_move_drag() override { return fail(kReason); }
  Status minimize() override { return fail(kReason); }
  Status request_close() override { return fail(kReason); }

 private:
  static constexpr const char* kReason = "no launcher window is open";
};

std::string_view phase_label(job::Phase phase) {
  switch (phase) {
    case job::Phase::Download: return "Downloading";
    case job::Phase::Check: return "Checking package";
    case job::Phase::Unpack: return "Unpacking";
    case job::Phase::Verify: return "Verifying files";
    case job::Phase::Install: return "Installing";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn when a new phase lacks a label.
  return "Installing";
}

// "Downloading 38 % · 412 MB of 1.6 GB · 38 MB/s · 31 s left"
std::string terminal_line(const job::ProgressEvent& event) {
  std::string line(phase_label(event.phase));
  // The cast cuts off instead of rounding: 0.387 shows as 38 %, and 100 % appears only once the
  // job reports a full 1.
  line += " " + std::to_string(static_cast<int>(event.overall * 100)) + " %";
  // A total of 0 means the phase has no known size, so no byte counts are shown.
  if (event.total > 0) {
    line += " · " + format_bytes(event.done) + " of " + format_bytes(event.total);
  }
  if (event.bytes_per_second) {
    line += " · " + format_bytes(static_cast<uint64_t>(*event.bytes_per_second)) + "/s";
  }
  if (event.seconds_left) {
    // Adding a half before the cast rounds to the nearest second: 30.6 becomes 31.
    line += " · " + std::to_string(static_cast<long long>(*event.seconds_left + 0.5)) + " s left";
  }
  if (event.retry_in && event.attempt && event.attempts) {
    line += " · Connection lost · retrying in " + std::to_string(*event.retry_in) + " s (attempt " +
            std::to_string(*event.attempt) + " of " + std::to_string(*event.attempts) + ")";
  }
  return line;
}

class StreamProgress final : public job::ProgressSink {
 public:
  StreamProgress(std::ostream& err, ProgressDisplay display) : err_(err), display_(display) {}

  void on_progress(const job::ProgressEvent& event) override {
    if (display_ == ProgressDisplay::JsonLines) {
      err_ << job::progress_event_json(event) << '\n' << std::flush;
    } else {
      // Carriage return and erase-line redraw the one line in place.
      err_ << '\r' << terminal_line(event) << "\x1b[K" << std::flush;
      drawn_ = true;
    }
  }

  void clear() {
    // With JSON lines, or when no event came, nothing was drawn and no escape codes are written.
    if (drawn_) err_ << "\r\x1b[K" << std::flush;
  }

 private:
  std::ostream& err_;
  ProgressDisplay display_;
  bool drawn_ = false;
};

// Shows progress for the lifetime of one invocation.
class ProgressShown {
 public:
  ProgressShown(std::ostream& err, ProgressDisplay display) : sink_(err, display) {
    // The job code keeps a bare pointer to the sink inside this object, which is why it cannot be
    // copied and why the destructor unregisters it.
    if (display != ProgressDisplay::None) job::set_progress_sink(&sink_);
  }
  ProgressShown(const ProgressShown&) = delete;
  ProgressShown& operator=(const ProgressShown&) = delete;
  ~ProgressShown() { job::set_progress_sink(nullptr); }

  // Takes the display down before the outcome is written.
  void finish() {
    // Events are delivered under the same lock that this call takes, so once it returns no other
    // thread can still be drawing. Clearing the line first would let a late event redraw it.
    job::set_progress_sink(nullptr);
    sink_.clear();
  }

 private:
  StreamProgress sink_;
};

}  // namespace

int run_invoke(const CommandTable& table, std::string_view name, std::string_view arguments_json,
               std::ostream& out, std::ostream& err, ProgressDisplay display) {
  const auto arguments = parse_json_text(arguments_json);
  if (!arguments || !arguments->is_object()) {
    err << "brackwen-launcher: ARGS must be a JSON object\n";
    return 2;
  }
  HeadlessApplication application;
  NoWindow window;
  ProgressShown progress(err, display);
  auto reply = table.run(name, application, window);
  progress.finish();
  if (!reply) {
    err << reply.error() << '\n';
    return 1;
  }
  // A caller that never got the reply must not be told the command succeeded.
  errno = 0;
  // Invalid UTF-8 in a reply is replaced, where the default handler would throw.
  out << reply->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
  out.flush();
  if (!out) {
    const int error = errno;
    // errno was zeroed before the write, so a value here comes from the write or flush; a stream
    // can also fail without setting it.
    err << "Could not write reply: "
        << (error != 0 ? platform::system_error_text(error) : "the output stream failed") << '\n';
    return 1;
  }
  // Stays 0 unless the command requested an exit with another status.
  return application.exit_status();
}

}  // namespace brackwen::commands
