/*
 * Turns an optional server record into the game's argument list, which ends after the two fixed
 * arguments when there is no server or its host trims to nothing.
 */
#include "launch/game_arguments.h"

#include "core/text.h"

namespace brackwen::launch {
namespace {

// A missing value and a blank one both add nothing, so no bare prefix is ever passed; " udp " with
// the transport prefix gives "--brackwen-transport=udp".
void append_trimmed(std::vector<std::string>& arguments, const char* prefix,
                    const std::optional<std::string>& value) {
  if (!value) return;
  const auto trimmed = trim_unicode_whitespace(*value);
  if (!trimmed.empty()) arguments.push_back(prefix + std::string(trimmed));
}

}  // namespace

std::vector<std::string> build_game_arguments(const std::optional<manifest::LauncherServer>& server) {
  std::vector<std::string> arguments{"--launcher", "--launcher-channel=alpha"};
  if (!server) return arguments;
  const auto host = trim_unicode_whitespace(server->host);
  if (host.empty()) return arguments;
  arguments.push_back("--brackwen-connect=" + std::string(host));
  arguments.push_back("--brackwen-port=" + std::to_string(server->port.value_or(DEFAULT_GAME_PORT)));
  append_trimmed(arguments, "--brackwen-transport=", server->transport);
  append_trimmed(arguments, "--brackwen-connect-password=", server->password);
  return arguments;
}

}  // namespace brackwen::launch
