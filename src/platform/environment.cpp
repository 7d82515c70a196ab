#include "platform/environment.h"

namespace brackwen::platform {

std::optional<std::filesystem::path> resource_directory() {
  auto directory = executable_directory();
  if (!directory) return std::nullopt;
  return *directory / ".." / "share" / "brackwen-launcher";
}

}  // namespace brackwen::platform
