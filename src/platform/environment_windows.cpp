#include <windows.h>

#include <string>
#include <system_error>
#include <vector>

#include "platform/environment.h"
#include "platform/wide_text.h"

namespace brackwen::platform {

std::optional<std::string> environment_text(const char* name) {
  const std::wstring wide_name = wide_from_utf8(name);
  // The size asked for includes the terminating null; a set but empty variable needs 1.
  DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  for (;;) {
    const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
    if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (length < size) {
      value.resize(length);
      break;
    }
    // The variable grew in between; ask again with its new size.
    size = length;
    value.assign(size, L'\0');
  }
  return strict_utf8_from_wide(value);
}

std::optional<std::filesystem::path> executable_directory() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return std::nullopt;
    if (length < buffer.size()) {
      std::filesystem::path program(std::wstring(buffer.data(), length));
      if (!program.has_parent_path()) return std::nullopt;
      return program.parent_path();
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace brackwen::platform
