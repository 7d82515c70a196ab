/*
 * Builds the PowerShell arguments that wait for a process to end and then start an installer, with
 * the path quoted as one literal string.
 */
#include "launch/windows_text.h"

namespace brackwen::launch {

std::string powershell_single_quoted(std::string_view text) {
  std::string quoted = "'";
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      quoted += "''";
      continue;
    }
    // U+2018 to U+201B are E2 80 98 to E2 80 9B in UTF-8.
    const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
    // PowerShell reads these typographic marks as single quotes too, so one left single would end
    // the string early. Each is doubled like the ASCII quote: E2 80 99 becomes E2 80 99 E2 80 99.
    const bool typographic = i + 2 < text.size() && byte(i) == 0xE2 && byte(i + 1) == 0x80 &&
                             byte(i + 2) >= 0x98 && byte(i + 2) <= 0x9B;
    if (typographic) {
      const auto mark = text.substr(i, 3);
      quoted.append(mark).append(mark);
      i += 2;
      continue;
    }
    quoted += text[i];
  }
  quoted += "'";
  return quoted;
}

std::string powershell_handoff_script(long launcher_pid, std::string_view installer_path) {
  // SilentlyContinue covers a launcher that has already ended: Wait-Process then finds no such
  // process, and the script still goes on to the installer.
  return "Wait-Process -Id " + std::to_string(launcher_pid) +
         " -ErrorAction SilentlyContinue; Start-Process -FilePath " +
         powershell_single_quoted(installer_path);
}

std::vector<std::string> powershell_handoff_arguments(long launcher_pid,
                                                      std::string_view installer_path) {
  return {"-NoProfile", "-WindowStyle", "Hidden", "-Command",
          powershell_handoff_script(launcher_pid, installer_path)};
}

}  // namespace brackwen::launch
