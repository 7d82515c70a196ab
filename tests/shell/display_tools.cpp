#include "display_tools.h"

#include <glib.h>

#include <memory>
#include <optional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

namespace brackwen::shell::testing {

using namespace std::chrono_literals;

void pump_for(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
}

nlohmann::json page_eval(ShellSession& session, const std::string& body, std::chrono::milliseconds limit) {
  // Shared with the callback, which may still come after a timeout has given up on it.
  auto result = std::make_shared<std::optional<Result<std::string>>>();
  session.run_page_function(body, [result](Result<std::string> value) { *result = std::move(value); });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!*result && std::chrono::steady_clock::now() < deadline) pump_for(5ms);
  const auto& outcome = *result;
  if (!outcome) {
    ADD_FAILURE() << "page function did not finish: " << body;
    return nullptr;
  }
  if (!*outcome) {
    ADD_FAILURE() << "page function failed: " << outcome->error();
    return nullptr;
  }
  return nlohmann::json::parse(**outcome);
}

std::string run_tool(const std::string& command_line) {
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  if (!g_spawn_command_line_sync(command_line.c_str(), &out, nullptr, &status, &error)) {
    ADD_FAILURE() << command_line << ": " << error->message;
    g_error_free(error);
    return {};
  }
  std::string text = out != nullptr ? out : "";
  g_free(out);
  return text;
}

ScreenPoint window_place(std::uint64_t window) {
  const std::string geometry = run_tool("xdotool getwindowgeometry --shell " + std::to_string(window));
  std::smatch match;
  ScreenPoint place;
  if (std::regex_search(geometry, match, std::regex("X=(-?\\d+)"))) place.x = std::stoi(match[1]);
  if (std::regex_search(geometry, match, std::regex("Y=(-?\\d+)"))) place.y = std::stoi(match[1]);
  return place;
}

void drag_pointer(std::uint64_t window, int x, int y, int dx, int dy, void (*settle)(std::chrono::milliseconds)) {
  run_tool("xdotool mousemove --window " + std::to_string(window) + " " + std::to_string(x) + " " +
           std::to_string(y) + " mousedown 1");
  // The press reaches the page, which asks for the move; the window manager then follows. The
  // move starts where the pointer is when it is asked for, so give a busy machine time for that.
  settle(800ms);
  for (int i = 0; i < 6; ++i) {
    run_tool("xdotool mousemove_relative -- " + std::to_string(dx) + " " + std::to_string(dy));
    settle(60ms);
  }
  run_tool("xdotool mouseup 1");
  settle(400ms);
}

}  // namespace brackwen::shell::testing
