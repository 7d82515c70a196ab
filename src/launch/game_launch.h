#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace brackwen::launch {

// Starts the game at this exact path with `arguments`, in `working_directory`, and does not wait
// for it; it keeps running after the launcher ends. Fails with "Could not start Brackwen: " + the
// system's error text. The arguments never appear in the message, since they may carry the
// server password.
Status launch_game_process(const std::filesystem::path& executable,
                           const std::vector<std::string>& arguments,
                           const std::filesystem::path& working_directory);

// The `launch_game` command: starts the installed game with the effective manifest's server
// settings and answers {gamePath, message: "Brackwen started", ok: true}. Fails with the
// manifest's or install state's message, "Brackwen is not installed.", the safe-join message for
// the executable, "Could not resolve game working directory." or the start failure.
Result<nlohmann::ordered_json> launch_game();

}  // namespace brackwen::launch
