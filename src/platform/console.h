#pragma once

namespace brackwen::platform {

// True when standard error is a terminal a person is watching.
bool standard_error_is_terminal();

// Routes the interrupt and termination requests (Ctrl-C, SIGTERM) to `handler`, which runs in
// signal context and must only touch lock-free atomics. When it answers false (nothing to stop),
// the request takes its usual course and ends the process.
void route_stop_requests(bool (*handler)());

}  // namespace brackwen::platform
