#pragma once

namespace brackwen::shell {

// Settles how the web engine runs in this process and in the processes it starts, measured with
// bench/window-start. Call before GTK starts and while this process runs no other thread: it
// changes environment variables.
void prepare_web_engine_environment();

}  // namespace brackwen::shell
