#pragma once

// The window module (brackwen-launcher-window.so) and the one function the program calls in it,
// which opens the window and returns the program's exit status as run_launcher_window does.
namespace brackwen::shell {

inline constexpr const char* kWindowModuleFile = "brackwen-launcher-window.so";
inline constexpr const char* kWindowModuleEntry = "brackwen_run_launcher_window";
using WindowModuleEntry = int (*)(int argc, char** argv);

}  // namespace brackwen::shell
