#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace brackwen::platform {

// Starts `program` (this exact path, never looked up on the search path) with `arguments` after
// its own name, in `working_directory` when one is given, with this process's environment. The
// new process is detached: it is not our child, leaves no zombie behind, keeps running after we
// exit and never holds our standard streams (on POSIX its own are the null device), so whoever
// reads our output is not kept waiting for it. Fails with the system's error text when the process cannot be
// created or the program cannot be executed.
Status start_detached_process(const std::filesystem::path& program,
                              const std::vector<std::string>& arguments,
                              const std::optional<std::filesystem::path>& working_directory);

#ifdef _WIN32
// Starts the program at `relative` under the system directory (for example
// "WindowsPowerShell\\v1.0\\powershell.exe"), named by its full path so that the usual program
// search, which looks in the current directory first, never picks a planted copy. It gets
// `arguments`, this process's console and standard streams and no creation flags, and is let go
// without waiting. Fails with the system's error text when it cannot be started.
Status start_system_program(std::string_view relative, const std::vector<std::string>& arguments);

// The full path start_system_program starts for `relative`. Fails with the system's error text.
Result<std::filesystem::path> system_program_path(std::string_view relative);
#endif

// The id of the running process.
long current_process_id();

// True while a process of that id exists, including one that has ended but not yet been reaped.
bool process_is_running(long process_id);

// True when a process we can see runs a program file that lies below `directory`, or (on POSIX,
// where the system shows it) works in `directory` or below it.
bool process_runs_from(const std::filesystem::path& directory);

// Adds execute permission for the owner, and for group and others where they may read the file.
// Fails with the system's error text.
Status make_executable(const std::filesystem::path& path);

}  // namespace brackwen::platform
