/*
 * Finds the working directory and the shared data directory, turning a failed lookup into nullopt
 * rather than an exception.
 */
#include "platform/environment.h"

#include <system_error>

namespace brackwen::platform {

std::optional<std::filesystem::path> current_directory() {
  std::error_code error;
  auto path = std::filesystem::current_path(error);
  if (error) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> resource_directory() {
  auto directory = executable_directory();
  if (!directory) return std::nullopt;
  // Joined as text only: the ".." stays in the path, and nothing checks that the directory exists.
  return *directory / ".." / "share" / "brackwen-launcher";
}

}  // namespace brackwen::platform
