#include "launch/windows_text.h"

namespace brackwen::launch {

std::string quote_windows_argument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quotation mark follows them; then each one is doubled and
    // the mark itself escaped.
    if (c == '"') {
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    quoted += c;
    backslashes = 0;
  }
  // The closing mark must not be escaped by trailing backslashes of the argument.
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

std::string windows_command_line(std::string_view program, const std::vector<std::string>& arguments) {
  // The program name is read by simpler rules: everything up to the next quotation mark.
  std::string line = "\"" + std::string(program) + "\"";
  for (const auto& argument : arguments) {
    line += ' ';
    line += quote_windows_argument(argument);
  }
  return line;
}

std::string powershell_single_quoted(std::string_view text) {
  std::string quoted = "'";
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\'') {
      quoted += "''";
      continue;
    }
    // U+2018 to U+201B are E2 80 98 to E2 80 9B in UTF-8.
    const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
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
