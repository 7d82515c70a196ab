/*
 * Gathers what a start needs, starts the game as a detached process and answers in JSON. The
 * manifest supplies the server settings, while the install state supplies the game directory and
 * the executable. Each failing step returns at once, so no process is started unless all the
 * checks before it passed.
 */
#include "launch/game_launch.h"

#include "launch/game_arguments.h"
#include "manifest/manifest_resolution.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "store/install_state.h"
#include "store/paths.h"

namespace brackwen::launch {

Status launch_game_process(const std::filesystem::path& executable,
                           const std::vector<std::string>& arguments,
                           const std::filesystem::path& working_directory) {
  auto started = platform::start_detached_process(executable, arguments, working_directory);
  if (!started) return fail("Could not start Brackwen: " + started.error());
  return {};
}

Result<nlohmann::ordered_json> launch_game() {
  BRACKWEN_TRY_ASSIGN(loaded, manifest::load_launcher_manifest());
  BRACKWEN_TRY_ASSIGN(state, store::read_install_state());
  // The read itself succeeded here; an empty state means that no install is recorded.
  if (!state) return fail("Brackwen is not installed.");
  BRACKWEN_TRY_ASSIGN(executable, store::safe_join(platform::path_from_utf8(state->game_dir), state->executable));
  // A recorded install whose executable is gone gets the same answer as no install.
  if (!platform::is_regular_file(executable)) return fail("Brackwen is not installed.");
  const auto working_directory = executable.parent_path();
  if (working_directory.empty()) return fail("Could not resolve game working directory.");

  BRACKWEN_TRY(launch_game_process(executable, build_game_arguments(loaded.manifest.server),
                                   working_directory));
  nlohmann::ordered_json reply;
  reply["gamePath"] = store::path_display_text(executable);
  reply["message"] = "Brackwen started";
  reply["ok"] = true;
  return reply;
}

}  // namespace brackwen::launch
