#include "platform/path_text.h"

#include "core/text.h"

namespace brackwen::platform {

// A POSIX path is bytes; the launcher's texts are UTF-8 and pass unchanged.
std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

std::string path_to_utf8(const std::filesystem::path& path) { return to_valid_utf8(path.native()); }

}  // namespace brackwen::platform
