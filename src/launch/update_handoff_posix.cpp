#include "launch/update_handoff.h"

#include <system_error>

#include "platform/process.h"

namespace brackwen::launch {
namespace {

// $1 is the launcher's pid, $2 the installer. A process that has exited but not yet been reaped
// by its parent (state Z or X in /proc) has ended as far as the installer is concerned; where
// /proc is missing, kill -0 alone decides. The shell lets go of the launcher's standard streams
// first, so a caller reading the launcher's output through a pipe is not held until the
// installer ends.
constexpr const char* kHandoffScript =
    "exec </dev/null >/dev/null 2>&1; "
    "while kill -0 \"$1\" 2>/dev/null; do "
    "s=; { read -r s < \"/proc/$1/stat\"; } 2>/dev/null; "
    "case \"${s##*)}\" in \" Z \"*|\" X \"*) break;; esac; "
    "sleep 0.1; "
    "done; "
    "exec \"$2\"";

}  // namespace

std::vector<std::string> update_handoff_arguments(long launcher_pid,
                                                  const std::filesystem::path& installer) {
  // "sh" fills $0, so the pid and the path land in $1 and $2.
  return {"-c", kHandoffScript, "sh", std::to_string(launcher_pid), installer.native()};
}

Status start_update_handoff(long launcher_pid, const std::filesystem::path& installer) {
  const auto failed = [](const std::string& reason) {
    return fail("Could not start launcher updater: " + reason);
  };
  // An absolute path keeps the shell from searching PATH for a bare name and from reading a
  // leading "-" as an option.
  std::error_code error;
  const auto absolute = std::filesystem::absolute(installer, error);
  if (error) return failed(error.message());
  if (auto made = platform::make_executable(absolute); !made) return failed(made.error());
  auto started = platform::start_detached_process(
      kHandoffShell, update_handoff_arguments(launcher_pid, absolute), std::nullopt);
  if (!started) return failed(started.error());
  return {};
}

}  // namespace brackwen::launch
