#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "assets/page_files.h"
#include "commands/command_table.h"
#include "core/result.h"

namespace brackwen::shell {

// Where the window's page files come from: the embedded files in the program, other pages in tests.
using PageSource = std::function<std::optional<assets::PageFile>(std::string_view path)>;

// What code embedding the window can do while the loop runs; valid on the window's thread only.
class ShellSession {
 public:
  virtual ~ShellSession() = default;

  // Runs `body` as the body of an async function in the page and hands `done` the value it
  // returns (awaited, written as JSON), or the text of the error it throws.
  virtual void run_page_function(std::string body, std::function<void(Result<std::string>)> done) = 0;

  // The window system's id of the launcher window (an X11 window id), or 0 when there is none.
  virtual std::uint64_t native_window_id() = 0;

  // Closes the window as the page's close_launcher does, without asking about a running job.
  virtual void close() = 0;
};

struct ShellOptions {
  PageSource pages;
  // Page file to open first.
  std::string start_path = "/index.html";
  // Called once, on the window's thread, when the first page has finished loading.
  std::function<void(ShellSession&)> on_page_loaded;
};

// Opens the launcher window on `options.pages`, answers the page's calls from `table` and runs
// until the window has closed. Returns 0, the status a command asked for when it ended the
// program, or 101 after writing "error while running Brackwen launcher: " and the reason to
// standard error when the window or its web view cannot be made.
int run_shell(const ShellOptions& options, const commands::CommandTable& table);

// "error while running Brackwen launcher: " + reason.
std::string fatal_message(std::string_view reason);

// The exit status when the shell cannot start.
inline constexpr int kShellFailureStatus = 101;

}  // namespace brackwen::shell
