#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace brackwen::launch::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes a shell script and makes it executable.
inline void write_script(const fs::path& path, std::string_view body) {
  brackwen::testing::write_file(path, "#!/bin/sh\n" + std::string(body));
  ::chmod(path.c_str(), 0755);
}

// A stand-in for the game: it records its working directory, one variable of its environment and
// its arguments in "$BRACKWEN_FAKE_GAME_RECORDS/run-<pid>", written whole by a rename. With
// BRACKWEN_FAKE_GAME_DELAY set it first sleeps that long, to outlive whoever started it.
inline constexpr std::string_view kFakeGame =
    "if [ -n \"$BRACKWEN_FAKE_GAME_DELAY\" ]; then sleep \"$BRACKWEN_FAKE_GAME_DELAY\"; fi\n"
    "record=\"$BRACKWEN_FAKE_GAME_RECORDS/run-$$\"\n"
    "{\n"
    "  printf 'cwd=%s\\n' \"$(pwd -P)\"\n"
    "  printf 'marker=%s\\n' \"$BRACKWEN_FAKE_GAME_MARKER\"\n"
    "  for argument in \"$@\"; do printf 'arg=%s\\n' \"$argument\"; done\n"
    "} > \"$record.tmp\" && mv \"$record.tmp\" \"$record\"\n";

// The files in `dir` whose names start with `prefix`, waiting up to `limit` until there are
// `count` of them.
inline std::vector<fs::path> wait_for_files(const fs::path& dir, std::string_view prefix,
                                            size_t count,
                                            std::chrono::milliseconds limit = 10000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
      const auto name = it->path().filename().string();
      if (name.starts_with(prefix) && !name.ends_with(".tmp")) found.push_back(it->path());
    }
    if (found.size() >= count || std::chrono::steady_clock::now() >= deadline) return found;
    std::this_thread::sleep_for(20ms);
  }
}

// The lines of a record file.
inline std::vector<std::string> record_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::string text = brackwen::testing::read_file(path);
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// The "arg=" lines of a record, in order.
inline std::vector<std::string> recorded_arguments(const fs::path& path) {
  std::vector<std::string> arguments;
  for (const auto& line : record_lines(path)) {
    if (line.starts_with("arg=")) arguments.push_back(line.substr(4));
  }
  return arguments;
}

inline std::string recorded_value(const fs::path& path, std::string_view key) {
  for (const auto& line : record_lines(path)) {
    if (line.starts_with(std::string(key) + "=")) return line.substr(key.size() + 1);
  }
  return "<missing>";
}

}  // namespace brackwen::launch::testing
