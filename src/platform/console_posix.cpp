/*
 * Sends SIGINT and SIGTERM to a handler kept in an atomic, and falls back to the signal's default
 * action when it declines.
 */
#include "platform/console.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace brackwen::platform {
namespace {

std::atomic<bool (*)()> stop_handler{nullptr};

// The signal stays blocked while this runs, so the raised copy takes effect only after the return.
extern "C" void on_stop_signal(int signal_number) {
  const auto handler = stop_handler.load();
  if (handler != nullptr && handler()) return;
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace

bool standard_error_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

void route_stop_requests(bool (*handler)()) {
  // Stored before the signals are routed, so the first one already finds it.
  stop_handler = handler;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace brackwen::platform
