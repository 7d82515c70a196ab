#include "launch/game_arguments.h"

namespace brackwen::launch {
namespace {

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the character at `pos` and its byte length. Manifest texts are well-formed UTF-8 (the
// JSON reader refuses anything else); a stray byte still decodes as itself, length 1.
uint32_t decode_at(std::string_view text, size_t pos, size_t& length) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(pos);
  const size_t extra = lead < 0xC0 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
  if (pos + extra >= text.size()) {
    length = 1;
    return lead;
  }
  uint32_t value = extra == 0 ? lead : lead & (0x3F >> extra);
  for (size_t i = 1; i <= extra; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) {
      length = 1;
      return lead;
    }
    value = (value << 6) | (byte(pos + i) & 0x3F);
  }
  length = extra + 1;
  return value;
}

void append_trimmed(std::vector<std::string>& arguments, const char* prefix,
                    const std::optional<std::string>& value) {
  if (!value) return;
  const auto trimmed = trim_white_space(*value);
  if (!trimmed.empty()) arguments.push_back(prefix + std::string(trimmed));
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t length = 0;
    if (!is_white_space(decode_at(text, begin, length))) break;
    begin += length;
  }
  size_t end = begin;
  for (size_t pos = begin; pos < text.size();) {
    size_t length = 0;
    const bool space = is_white_space(decode_at(text, pos, length));
    pos += length;
    if (!space) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string> build_game_arguments(const std::optional<manifest::LauncherServer>& server) {
  std::vector<std::string> arguments{"--launcher", "--launcher-channel=alpha"};
  if (!server) return arguments;
  const auto host = trim_white_space(server->host);
  if (host.empty()) return arguments;
  arguments.push_back("--brackwen-connect=" + std::string(host));
  arguments.push_back("--brackwen-port=" + std::to_string(server->port.value_or(DEFAULT_GAME_PORT)));
  append_trimmed(arguments, "--brackwen-transport=", server->transport);
  append_trimmed(arguments, "--brackwen-connect-password=", server->password);
  return arguments;
}

}  // namespace brackwen::launch
