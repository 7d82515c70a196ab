#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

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

// A stand-in for the installer: it notes whether the process named in
// "$BRACKWEN_FAKE_GAME_RECORDS/watched.pid" was still running when it started, in
// "$BRACKWEN_FAKE_GAME_RECORDS/installer". A process that has exited is gone from /proc or shows
// state Z (exited, not yet reaped by its parent).
inline constexpr std::string_view kFakeInstaller =
    "records=\"$BRACKWEN_FAKE_GAME_RECORDS\"\n"
    "tries=0\n"
    "while [ ! -s \"$records/watched.pid\" ] && [ $tries -lt 100 ]; do sleep 0.05; tries=$((tries+1)); done\n"
    "read -r watched < \"$records/watched.pid\"\n"
    "state=gone\n"
    "if { read -r stat < \"/proc/$watched/stat\"; } 2>/dev/null; then\n"
    "  case \"${stat##*)}\" in \" Z \"*|\" X \"*) ;; *) state=running ;; esac\n"
    "fi\n"
    "printf '%s\\n' \"$state\" > \"$records/installer.tmp\"\n"
    "mv \"$records/installer.tmp\" \"$records/installer\"\n";

// Names the process whose end the fake installer checks.
inline void watch_process(const fs::path& records, long pid) {
  brackwen::testing::write_file(records / "watched.pid.tmp", std::to_string(pid) + "\n");
  fs::rename(records / "watched.pid.tmp", records / "watched.pid");
}

// A child of the test that stands in for the running launcher until it is killed.
class StandInLauncher {
 public:
  StandInLauncher() {
    char program[] = "/bin/sleep";
    char seconds[] = "60";
    char* argv[] = {program, seconds, nullptr};
    if (::posix_spawn(&pid_, program, nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  StandInLauncher(const StandInLauncher&) = delete;
  StandInLauncher& operator=(const StandInLauncher&) = delete;
  ~StandInLauncher() {
    kill();
    reap();
  }
  pid_t pid() const { return pid_; }
  void kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  void reap() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

using brackwen::testing::ScopedCurrentDirectory;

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
