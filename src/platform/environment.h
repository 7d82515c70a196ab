#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brackwen::platform {

// The variable's value when it is set and valid UTF-8; an unset or undecodable variable is nullopt.
std::optional<std::string> environment_text(const char* name);

// The process's current working directory, when it can be determined.
std::optional<std::filesystem::path> current_directory();

// The directory that holds the running executable, when it can be determined.
std::optional<std::filesystem::path> executable_directory();

// Where the installed program keeps its shared data: <executable directory>/../share/brackwen-launcher.
std::optional<std::filesystem::path> resource_directory();

}  // namespace brackwen::platform
