#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/manifest_records.h"

namespace brackwen::launch {

// The game server port passed when the manifest names a server without one.
inline constexpr uint16_t DEFAULT_GAME_PORT = 24560;

// The game's command-line arguments: "--launcher" and "--launcher-channel=alpha", then, when the
// server has a non-blank host, the connect and port arguments and the transport and password
// arguments when those are non-blank. Host, transport and password are trimmed.
std::vector<std::string> build_game_arguments(const std::optional<manifest::LauncherServer>& server);

}  // namespace brackwen::launch
