#include <system_error>

#include "launch/update_handoff.h"
#include "launch/windows_text.h"
#include "platform/process.h"
#include "store/paths.h"

namespace brackwen::launch {
namespace {

// Under the system directory, where Windows keeps the PowerShell every version ships.
constexpr const char* kPowerShell = "WindowsPowerShell\\v1.0\\powershell.exe";

}  // namespace

Status start_update_handoff(long launcher_pid, const std::filesystem::path& installer) {
  // The script names the installer in full, so PowerShell's own current directory never matters.
  std::error_code error;
  const auto absolute = std::filesystem::absolute(installer, error);
  if (error) return fail("Could not start launcher updater: " + error.message());
  auto started = platform::start_system_program(
      kPowerShell, powershell_handoff_arguments(launcher_pid, store::path_display_text(absolute)));
  if (!started) return fail("Could not start launcher updater: " + started.error());
  return {};
}

}  // namespace brackwen::launch
