#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/shell_app.h"

namespace brackwen::shell::testing {

// Lets the window's loop run for `duration`, from inside one of that loop's callbacks.
void pump_for(std::chrono::milliseconds duration);

// Runs `body` as an async function in the page and waits (running the loop) for its JSON
// result; adds a test failure and gives null when it fails or takes longer than `limit`.
nlohmann::json page_eval(ShellSession& session, const std::string& body,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs a command line of the display tools (xdotool, xprop, import) and gives what it printed.
std::string run_tool(const std::string& command_line);

struct ScreenPoint {
  int x = 0;
  int y = 0;
};

// The window's position on the screen.
ScreenPoint window_place(std::uint64_t window);

// Presses the primary button at (x, y) of `window`, moves the pointer by 6 steps of (dx, dy)
// and releases it, the way a person drags; `settle` runs between the steps.
void drag_pointer(std::uint64_t window, int x, int y, int dx, int dy, void (*settle)(std::chrono::milliseconds));

}  // namespace brackwen::shell::testing
