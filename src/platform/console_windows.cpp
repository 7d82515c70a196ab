#include <windows.h>

#include <atomic>

#include "platform/console.h"

namespace brackwen::platform {
namespace {

std::atomic<bool (*)()> stop_handler{nullptr};

// Runs on a thread of its own that the system starts for Ctrl-C, Ctrl-Break and console close.
// FALSE hands the event to the next handler, the default one, which ends the process.
BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  const auto handler = stop_handler.load();
  return handler != nullptr && handler() ? TRUE : FALSE;
}

}  // namespace

bool standard_error_is_terminal() {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

void route_stop_requests(bool (*handler)()) {
  stop_handler = handler;
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace brackwen::platform
