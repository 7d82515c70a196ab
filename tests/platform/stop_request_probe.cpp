// Stands in for the launcher at a Windows console: it routes stop requests the launcher's way,
// then has its console deliver a Ctrl-C to itself. With "stop" its handler takes the request
// (as the launcher does while a job can be cancelled) and the program goes on to end by itself
// with 10; with "pass" the handler declines (nothing to cancel) and the system's default ends it.
// Exit 2 when the handler never ran, 3 when the system left a declined request alone.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/console.h"

namespace {

std::atomic<bool> asked{false};
bool take_requests = false;

bool on_stop_request() {
  asked = true;
  return take_requests;
}

}  // namespace

int main(int argc, char** argv) {
  take_requests = argc > 1 && std::strcmp(argv[1], "stop") == 0;
  // A console of its own, so that the event reaches this process only, with Ctrl-C handling on
  // (a parent may start it ignored).
  ::FreeConsole();
  if (!::AllocConsole()) return 4;
  ::SetConsoleCtrlHandler(nullptr, FALSE);
  brackwen::platform::route_stop_requests(on_stop_request);
  if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return 5;
  // Generous bounds: a loaded machine slows Wine's console down a lot, and only a failing run
  // waits them out.
  for (int i = 0; i < 1200 && !asked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!asked) return 2;
  // A declined request ends the process from the handler's thread; give it the time to.
  std::this_thread::sleep_for(std::chrono::seconds(take_requests ? 0 : 30));
  return take_requests ? 10 : 3;
}
