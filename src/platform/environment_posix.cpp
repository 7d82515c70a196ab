/*
 * Reads environment variables and finds the executable on Linux, where /proc/self/exe is a link to
 * the running program.
 */
#include "platform/environment.h"

#include <cstdlib>
#include <system_error>

#include "core/text.h"

namespace brackwen::platform {

std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  // getenv gives null for an unset variable, so that test must come before the text is examined.
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> executable_directory() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !path.has_parent_path()) return std::nullopt;
  return path.parent_path();
}

}  // namespace brackwen::platform
